// Puts the downloaded package where the unpacker reads it.
#pragma once

#include <string>

#include "log.h"

namespace t42::update {

enum class Placed { kMoved, kCopied };

// Places package at package_path: renamed there when it lies on the same file
// system and is root's own (regular, one link, writable by root alone), so
// no second copy takes room in /tmp; else copied into a new file (mode 0600)
// that takes package_path's place in one step (support/replacement_file.h).
// A package that already is the file at package_path (same device and
// inode, whatever the paths say) is refused: kUsage. Returns kDone, kUsage
// or kNotPlaced, with how it was placed.
int place_package(const std::string &package, const std::string &package_path, const Log &log,
                  Placed &placed);

}  // namespace t42::update
