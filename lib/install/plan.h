// What an install will do, decided from the archive's headers and the root
// as it stands, before anything is written: the first of the two reads of
// the archive. Every refusal happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive_reader.h"

namespace t42::install {

// A folder the install creates: one the archive lists (its metadata), or one
// it only implies (mode 0755, the process's owner).
struct NewFolder {
  std::string path;
  bool listed = false;
  Metadata metadata;
};

// A folder that exists: a parent of an entry (its mtime changes) or one the
// archive lists (its mode, owner and mtime change). before is restored by a
// rollback.
struct OldFolder {
  std::string path;
  Metadata before;
  bool listed = false;
  Metadata metadata;
};

// A path whose file, symbolic link or hard link the install puts in place:
// the staged entry entry (named s<entry> in its file system's state folder)
// replaces what was there, kept as b<entry> when there was something.
struct Replacement {
  std::string path;
  std::size_t entry = 0;
  std::size_t file_system = 0;
  bool had_old = false;
};

// The journal: what the switch, a rollback and recovery need.
struct Journal {
  // The tops of the file systems that hold staged entries, relative to the
  // root: [0] is "", the root's own, where the state lives too.
  std::vector<std::string> file_systems;
  std::vector<NewFolder> new_folders;  // parents before their children
  std::vector<OldFolder> old_folders;
  std::vector<Replacement> replacements;  // in archive order
};

// One archive entry as the second read stages it.
struct PlannedEntry {
  std::string path;  // normalised; "" for the root itself
  EntryKind kind = EntryKind::kFile;
  std::int64_t size = 0;
  std::size_t file_system = 0;
  std::size_t link_source = 0;  // a hard link's earlier entry
  Metadata metadata;
  // The last entry for its path, a file or symbolic link replacing
  // something that may already be the same, and no hard link's source:
  // staging compares it with its target and leaves it out when equal.
  bool may_be_unchanged = false;
};

inline constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

struct Plan {
  Journal journal;
  std::vector<PlannedEntry> entries;  // every entry, in archive order
};

// Reads every header of the archive at fd (from its current position) and
// checks each entry against the root (root_fd, shown as root_shown). Throws
// an Error for an archive that cannot be read or an entry it refuses.
Plan make_plan(int root_fd, const std::string &root_shown, int archive_fd);

}  // namespace t42::install
