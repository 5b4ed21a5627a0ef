// The install's records on disk, in the state folder at the top of the root
// (ROOT/.t42-update):
//   begin         the file systems an install stages on; written before the
//                 first staged entry, removed last but for the markers of a
//                 commit or rollback
//   journal       what the switch puts in place, removes and re-times (the
//                 commit point): what the switch, a rollback and recovery do
//   installed     the switch is complete: the release is uncommitted
//   boots         the boots counted of the uncommitted release
//   committing    a commit has begun
//   rolling-back  a rollback has begun
//   manifest      the installed release's manifest (manifest.h); it stays
// Every file system's state folder also holds the staging: the staged
// entries (s<N>, N the path's node; after the switch, what they displaced),
// what the switch removed (r<N>), hard-link sources that no path keeps
// (h<N>, N the archive entry), the new manifest (m, in the root's). A
// record that cannot be trusted (cut, a byte changed, a path out of the
// root or into the state folder) is refused with EBADMSG before anything is
// done. See record_file.h for the form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive_reader.h"
#include "record_file.h"

namespace t42::install {

inline constexpr const char *kBeginFile = "begin";
inline constexpr const char *kJournalFile = "journal";
inline constexpr const char *kInstalledMarker = "installed";
inline constexpr const char *kBootsFile = "boots";
inline constexpr const char *kCommittingMarker = "committing";
inline constexpr const char *kRollingBackMarker = "rolling-back";
inline constexpr const char *kManifestFile = "manifest";
inline constexpr const char *kStagedManifest = "m";

// Whether name is one of the records above (not staging).
bool is_record(std::string_view name);

std::string staged_name(std::uint32_t node);   // s<node>
std::string removed_name(std::uint32_t node);  // r<node>
std::string aside_name(std::uint32_t entry);   // h<entry>

// The staged entry number, placed at path (ROOT/path) from s<number> of
// its file system: staged_ino is the staged object, old_ino what the plan
// found at path (0: nothing). A folder's mtime is set again once it is in
// place.
struct PutRecord {
  std::uint32_t number = 0;
  std::uint32_t file_system = 0;
  std::uint64_t staged_ino = 0;
  std::uint64_t old_ino = 0;
  bool folder = false;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::string path;
};

// What the previous release had at path, moved to r<number>.
struct DropRecord {
  std::uint32_t number = 0;
  std::uint32_t file_system = 0;
  std::uint64_t ino = 0;
  std::string path;
};

// An entry the root holds already but for its modification time.
struct RetimeRecord {
  std::uint64_t ino = 0;
  std::int64_t before_sec = 0;
  std::int64_t before_nsec = 0;
  std::int64_t after_sec = 0;
  std::int64_t after_nsec = 0;
  bool symlink = false;
  std::string path;
};

// A folder that stays: its metadata before, and after when the archive
// lists it (else only its mtime comes back on a rollback).
struct FolderRecord {
  bool listed = false;
  std::uint64_t ino = 0;
  Metadata before;
  Metadata after;
  std::string path;
};

class JournalVisitor {
 public:
  virtual ~JournalVisitor() = default;
  virtual void file_system(const std::string & /*top*/) {}
  virtual void put(const PutRecord & /*record*/) {}
  virtual void drop(const DropRecord & /*record*/) {}
  virtual void retime(const RetimeRecord & /*record*/) {}
  virtual void folder(const FolderRecord & /*record*/) {}
  // The new manifest, staged as m in the root's state folder.
  virtual void manifest(std::uint64_t /*staged_ino*/) {}
};

// Writes the journal into fd, record by record.
class JournalWriter {
 public:
  JournalWriter(int fd, const std::vector<std::string> &file_systems, std::string shown);
  void put(const PutRecord &record);
  void drop(const DropRecord &record);
  void retime(const RetimeRecord &record);
  void folder(const FolderRecord &record);
  void manifest(std::uint64_t staged_ino);
  void seal() { writer_.seal(); }

 private:
  RecordWriter writer_;
  std::string line_;
};

// The file systems a journal names ([0] is the root's own, ""), once every
// record of it is checked.
std::vector<std::string> journal_file_systems(int fd, const std::string &shown);
// Calls visitor for each record of the journal at fd, in order.
void read_journal(int fd, const std::string &shown, JournalVisitor &visitor);

std::string encode_begin(const std::vector<std::string> &file_systems);
std::vector<std::string> decode_begin(int fd, const std::string &shown);

// The boots record: the boot that last counted, and how many have.
struct Boots {
  std::string boot_id;
  std::uint32_t count = 0;
};
std::string encode_boots(const Boots &boots);
Boots decode_boots(int fd, const std::string &shown);

}  // namespace t42::install
