// The unpacker's two operations, callable from tests.
#pragma once

// Runs the system's md5sum tool on path (quoted for the shell, so it is only
// ever a file name) and leaves the first 32 characters of its output in out
// (at least 33 bytes). 0 when a line was read; else -1 with out empty.
int md5sum_file(const char *path, char *out);

// Turns the update package at in_path into the plain payload at out_path,
// narrating each step on standard output. The crypto library must be set up.
// 1: payload complete; 0: decryption, reading or writing failed once
// decryption had started (output deleted); -1: failure before decryption
// started (an output that could be opened is left empty). Whatever stood at
// out_path is replaced, never written through, and out_path never holds a
// part of the payload, not even when the process is killed (payload_file.h).
// The package is only read.
int extract_update_file(const char *in_path, const char *out_path, const char *passphrase);
