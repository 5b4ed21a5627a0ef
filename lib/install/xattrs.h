// Extended attributes as tar --xattrs --xattrs-include='*' handles them:
// read from what the root holds, compared with an archive entry's, applied
// to a staged entry, and summed up for the manifest. security.selinux is
// left out of comparisons and digests (a label the file system and the
// policy give) and applied only where the file system takes it.
#pragma once

#include <string>

#include "archive_reader.h"

namespace t42::install {

// The attributes of the open file fd, sorted by name.
Xattrs xattrs_of_fd(int fd, const std::string &shown);
// The attributes of name in the folder dir, not following a symbolic link
// (for links, devices and FIFOs, which are not opened).
Xattrs xattrs_at(int dir, const std::string &name, const std::string &shown);

// Whether two lists hold the same attributes (either order), but for
// security.selinux.
bool same_xattrs(const Xattrs &a, const Xattrs &b);

// Sets each attribute on the open file fd, or on name in dir without
// following a link; security.capability last, since a change of owner
// clears it. One that cannot be set fails (but security.selinux where the
// file system does not take it).
void apply_xattrs_fd(int fd, const Xattrs &xattrs, const std::string &shown);
void apply_xattrs_at(int dir, const std::string &name, const Xattrs &xattrs,
                     const std::string &shown);

// "-" for none; else the SHA-256 (hex) of the sorted names and values.
std::string xattr_digest(const Xattrs &xattrs);

}  // namespace t42::install
