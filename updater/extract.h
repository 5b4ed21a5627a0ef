// The unpacker's own interface to the extraction, beyond extract_update_file.
#pragma once

#include <cstddef>

namespace t42::updater {

// extract_update_file, with one choice more: reclaim_package releases the
// package's storage behind the read position as the payload streams (see
// package_reclaim.h). Only for a caller that deletes the package after the
// run whatever happens: a package reclaimed in part cannot be read again.
int extract_package(const char *in_path, const char *out_path, const char *passphrase,
                    bool reclaim_package);

// The program's run once the passphrase is known: extract_package, and then,
// however it ended (an allocation failure inside it too, which stops the
// narration where it happened), the passphrase_size bytes of passphrase are
// wiped and the package at in_path is deleted. Nothing escapes.
void unpack_and_clean_up(const char *in_path, const char *out_path, char *passphrase,
                         std::size_t passphrase_size, bool reclaim_package) noexcept;

}  // namespace t42::updater
