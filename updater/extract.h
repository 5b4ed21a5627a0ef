// The unpacker's own interface to the extraction, beyond extract_update_file.
#pragma once

namespace t42::updater {

// extract_update_file, with one choice more: reclaim_package releases the
// package's storage behind the read position as the payload streams (see
// package_reclaim.h). Only for a caller that deletes the package after the
// run whatever happens: a package reclaimed in part cannot be read again.
int extract_package(const char *in_path, const char *out_path, const char *passphrase,
                    bool reclaim_package);

}  // namespace t42::updater
