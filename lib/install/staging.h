// Staging: the second read of the archive makes, in the staging folder of
// each target's file system, every object the switch will put in place:
// new folders whole with everything below them, files, links, device files
// and FIFOs, with their owners, modes, extended attributes and times; it
// leaves out what the root holds already (noting what differs in its
// modification time only) and writes the new manifest, each file's SHA-256
// taken from the data as it is read. Nothing outside the state folders
// changes.
#pragma once

#include <cstdint>
#include <vector>

#include "plan.h"
#include "workspace.h"

namespace t42::install {

// A staged object at the top of a staging folder (s<node>) that the switch
// puts in place.
struct StagedPut {
  NodeId node = kRootNode;
  bool folder = false;
  std::uint64_t staged_ino = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

// A path the root holds as the release has it but for its modification time.
struct StagedRetime {
  NodeId node = kRootNode;
  bool symlink = false;
  std::uint64_t ino = 0;
  std::int64_t before_sec = 0;
  std::int64_t before_nsec = 0;
  std::int64_t after_sec = 0;
  std::int64_t after_nsec = 0;
};

struct Staged {
  std::vector<StagedPut> puts;
  std::vector<StagedRetime> retimes;
  std::uint64_t manifest_ino = 0;  // the new manifest, m in the root's state folder
};

// Stages the archive at archive_fd (positioned where the plan's read began)
// as plan says. Fails (EINVAL) when the archive no longer holds the entries
// that the plan was made from.
// An object of another user than root at a path the release puts
// something at, that no recorded release installed, is named in a note: the
// release's object takes its place (kept aside, for a rollback).
Staged stage(const Workspace &workspace, const Plan &plan, int archive_fd, const Notes &note);

}  // namespace t42::install
