// What is installed: the installed release's manifest header, and the tree
// compared with the whole manifest.
#pragma once

#include <functional>
#include <string>

#include "manifest.h"
#include "workspace.h"

namespace t42::install {

// The header of the manifest in place; for a root without one, the release
// its own etc/t42/release names (no previous, no unit-local paths).
ManifestHeader installed_header(const Workspace &workspace);

// Calls difference(path, what) for each way the tree differs from the
// installed release's manifest; returns how many. path is absolute in the
// release's terms ("/etc/hosts"); what is one of "content", "mode",
// "owner", "type", "target", "xattrs", "missing". Unit-local paths and what
// lies on mounts that a reboot empties are left out. Each file is read
// once, in large pieces.
int verify(const char *root,
           const std::function<void(const std::string &, const char *)> &difference);

}  // namespace t42::install
