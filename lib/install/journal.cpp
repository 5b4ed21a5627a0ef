/*
 * Turns the install's records into lines of text and back. The journal goes out record by record:
 * JournalWriter builds a line in line_ and passes it to its RecordWriter, while the begin and
 * boots records are built whole as strings and sealed at the end. On the way back, read_records
 * hands over one line at a time, and Fields takes it apart in the order the writer put it
 * together. That order is the format, so a writer and its reader have to change together. A
 * journal's records reach the caller through a JournalVisitor.
 */
#include "journal.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "paths.h"
#include "support/error.h"

namespace t42::install {

namespace {

constexpr std::string_view kBeginHeader = "t42-update begin 3";
constexpr std::string_view kJournalHeader = "t42-update journal 3";
constexpr std::string_view kBootsHeader = "t42-update boots 1";

std::string numbered(char prefix, std::uint32_t number) {
  std::string name(1, prefix);
  name += std::to_string(number);
  return name;
}

// The space goes before the value, so a line starts with its bare kind word and has no space left
// at its end. Signed, so that a time before 1970 keeps its minus sign.
void put_number(std::string &out, std::int64_t value) {
  out += ' ';
  out += std::to_string(value);
}

// Separate from put_number because an inode number above the signed 64-bit maximum would come out
// negative there.
void put_unsigned(std::string &out, std::uint64_t value) {
  out += ' ';
  out += std::to_string(value);
}

// Fields::metadata() reads these five numbers back in one call, so their order and count are tied
// to it.
void put_metadata(std::string &out, const Metadata &m) {
  put_number(out, m.mode);
  put_number(out, m.uid);
  put_number(out, m.gid);
  put_number(out, m.mtime_sec);
  put_number(out, m.mtime_nsec);
}

// In each kind of line that has a path, the path is the last field.
void put_path(std::string &out, std::string_view path) {
  out += ' ';
  put_text(out, path);
}

// Accepts 0 to 999999999; 1000000000 would be a whole second and is refused.
std::int64_t nanoseconds(Fields &fields) {
  const std::int64_t value = fields.number();
  if (value < 0 || value >= 1000000000) fields.damaged();
  return value;
}

std::vector<std::string> read_file_systems(int fd, std::string_view header,
                                           const std::string &shown) {
  std::vector<std::string> file_systems;
  read_records(fd, header, shown, [&](std::string_view line) {
    Fields fields(line, shown);
    if (fields.word() != "fs") fields.damaged();
    file_systems.push_back(fields.path(true));
    fields.end();
  });
  // Callers may rely on element 0 being the root's own file system, written as an empty path. The
  // test for an empty list has to come first, as there is no element 0 to look at otherwise.
  if (file_systems.empty() || !file_systems[0].empty()) record_damaged(shown);
  return file_systems;
}

}  // namespace

// Compares whole names by their text. A new kind of record has to be added to the list here, or it
// is taken for staging; kStagedManifest is left out because it is staging.
bool is_record(std::string_view name) {
  constexpr std::array kRecords = {kBeginFile,   kJournalFile,      kInstalledMarker,
                                   kBootsFile,   kCommittingMarker, kRollingBackMarker,
                                   kManifestFile};
  return std::ranges::any_of(kRecords, [name](const char *record) { return name == record; });
}

std::string staged_name(std::uint32_t node) { return numbered('s', node); }
std::string removed_name(std::uint32_t node) { return numbered('r', node); }
std::string aside_name(std::uint32_t entry) { return numbered('h', entry); }

// The file systems are written at once, ahead of what the caller adds, because read_journal checks
// the index in a put or drop line against the fs lines above it. The root's own, "", has to be
// first in the list.
JournalWriter::JournalWriter(int fd, const std::vector<std::string> &file_systems,
                             std::string shown)
    : writer_(fd, kJournalHeader, std::move(shown)) {
  for (const std::string &top : file_systems) {
    line_ = "fs";
    put_path(line_, top);
    writer_.line(line_);
  }
}

// Entry 12 on file system 0, staged as inode 900 where nothing stood before, not a folder, gives
// "put 12 0 900 0 0", then the two mtime numbers and the path.
void JournalWriter::put(const PutRecord &r) {
  line_ = "put";
  put_unsigned(line_, r.number);
  put_unsigned(line_, r.file_system);
  put_unsigned(line_, r.staged_ino);
  put_unsigned(line_, r.old_ino);
  put_unsigned(line_, r.folder ? 1 : 0);
  put_number(line_, r.mtime_sec);
  put_number(line_, r.mtime_nsec);
  put_path(line_, r.path);
  writer_.line(line_);
}

void JournalWriter::drop(const DropRecord &r) {
  line_ = "drop";
  put_unsigned(line_, r.number);
  put_unsigned(line_, r.file_system);
  put_unsigned(line_, r.ino);
  put_path(line_, r.path);
  writer_.line(line_);
}

void JournalWriter::retime(const RetimeRecord &r) {
  line_ = "time";
  put_unsigned(line_, r.ino);
  put_number(line_, r.before_sec);
  put_number(line_, r.before_nsec);
  put_number(line_, r.after_sec);
  put_number(line_, r.after_nsec);
  put_unsigned(line_, r.symlink ? 1 : 0);
  put_path(line_, r.path);
  writer_.line(line_);
}

void JournalWriter::folder(const FolderRecord &r) {
  line_ = "folder";
  put_unsigned(line_, r.listed ? 1 : 0);
  put_unsigned(line_, r.ino);
  put_metadata(line_, r.before);
  put_metadata(line_, r.after);
  put_path(line_, r.path);
  writer_.line(line_);
}

// Needs no path or file system, since the staged manifest has one fixed name in the root's state
// folder.
void JournalWriter::manifest(std::uint64_t staged_ino) {
  line_ = "manifest";
  put_unsigned(line_, staged_ino);
  writer_.line(line_);
}

// Reads the whole journal although only the fs lines are kept: the other records go to the
// visitor's empty defaults, but their fields are checked on the way.
std::vector<std::string> journal_file_systems(int fd, const std::string &shown) {
  struct FileSystems : JournalVisitor {
    std::vector<std::string> tops;
    void file_system(const std::string &top) override { tops.push_back(top); }
  } visitor;
  read_journal(fd, shown, visitor);
  if (visitor.tops.empty() || !visitor.tops[0].empty()) record_damaged(shown);
  return visitor.tops;
}

// A record reaches the visitor only once its own line has been read to the end. The records above
// a damaged line have been visited by then, so a visitor that changes the root needs a full pass
// such as journal_file_systems before it.
void read_journal(int fd, const std::string &shown, JournalVisitor &visitor) {
  std::size_t file_systems = 0;
  // Counts only the fs lines read so far: after two of them, 0 and 1 pass and 2 is refused.
  const auto file_system = [&](Fields &fields) {
    const std::uint32_t index = fields.number32();
    if (index >= file_systems) fields.damaged();
    return index;
  };
  read_records(fd, kJournalHeader, shown, [&](std::string_view line) {
    Fields fields(line, shown);
    const std::string_view kind = fields.word();
    if (kind == "fs") {
      const std::string top = fields.path(true);
      fields.end();
      if (file_systems == 0 && !top.empty()) fields.damaged();
      ++file_systems;
      visitor.file_system(top);
    } else if (kind == "put") {
      PutRecord r;
      r.number = fields.number32();
      r.file_system = file_system(fields);
      r.staged_ino = fields.unsigned_number();
      r.old_ino = fields.unsigned_number();
      r.folder = fields.flag();
      r.mtime_sec = fields.number();
      r.mtime_nsec = nanoseconds(fields);
      r.path = fields.path();
      fields.end();
      visitor.put(r);
    } else if (kind == "drop") {
      DropRecord r;
      r.number = fields.number32();
      r.file_system = file_system(fields);
      r.ino = fields.unsigned_number();
      r.path = fields.path();
      fields.end();
      visitor.drop(r);
    } else if (kind == "time") {
      RetimeRecord r;
      r.ino = fields.unsigned_number();
      r.before_sec = fields.number();
      r.before_nsec = nanoseconds(fields);
      r.after_sec = fields.number();
      r.after_nsec = nanoseconds(fields);
      r.symlink = fields.flag();
      r.path = fields.path();
      fields.end();
      visitor.retime(r);
    } else if (kind == "folder") {
      FolderRecord r;
      r.listed = fields.flag();
      r.ino = fields.unsigned_number();
      r.before = fields.metadata();
      r.after = fields.metadata();
      r.path = fields.path(true);
      fields.end();
      visitor.folder(r);
    } else if (kind == "manifest") {
      const std::uint64_t staged_ino = fields.unsigned_number();
      fields.end();
      visitor.manifest(staged_ino);
    } else {
      // An unknown kind is refused, not skipped, since a switch or rollback that passed over it
      // would leave part of its work undone.
      fields.damaged();
    }
    // The file systems come first, the root's own among them.
    if (file_systems == 0) record_damaged(shown);
  });
  // The check inside the callback does not run when there are no lines at all; this one catches
  // that journal.
  if (file_systems == 0) record_damaged(shown);
}

std::string encode_begin(const std::vector<std::string> &file_systems) {
  std::string out(kBeginHeader);
  out += '\n';
  std::string line;
  for (const std::string &top : file_systems) {
    line = "fs";
    put_path(line, top);
    out += line;
    out += '\n';
  }
  seal_text(out);
  return out;
}

std::vector<std::string> decode_begin(int fd, const std::string &shown) {
  return read_file_systems(fd, kBeginHeader, shown);
}

std::string encode_boots(const Boots &boots) {
  std::string out(kBootsHeader);
  out += "\nboot ";
  put_text(out, boots.boot_id);
  out += "\ncount ";
  out += std::to_string(boots.count);
  out += '\n';
  seal_text(out);
  return out;
}

// Both lines must be there exactly once, in either order: a second boot or count line fails its
// has_ test and falls through to the refusal.
Boots decode_boots(int fd, const std::string &shown) {
  Boots boots;
  bool has_boot = false;
  bool has_count = false;
  read_records(fd, kBootsHeader, shown, [&](std::string_view line) {
    Fields fields(line, shown);
    const std::string_view kind = fields.word();
    if (kind == "boot" && !has_boot) {
      boots.boot_id = fields.text();
      has_boot = true;
    } else if (kind == "count" && !has_count) {
      boots.count = fields.number32();
      has_count = true;
    } else {
      fields.damaged();
    }
    fields.end();
  });
  // Without this, a record lacking its count line would pass as a count of 0.
  if (!has_boot || !has_count) record_damaged(shown);
  return boots;
}

}  // namespace t42::install
