// The unpacker's two operations, callable from tests.
#pragma once

// Runs the system's md5sum tool on path and leaves the first 32 characters of
// its output in out (at least 33 bytes). 0 when a line was read, else -1.
int md5sum_file(const char *path, char *out);

// Turns the update package at in_path into the plain payload at out_path.
// 1: payload complete; 0: decryption or writing failed (output deleted);
// -1: failure before decryption started.
int extract_update_file(const char *in_path, const char *out_path, const char *passphrase);
