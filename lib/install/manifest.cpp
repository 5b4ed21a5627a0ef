/*
 * Writes and reads a release's manifest as lines of text, a kind word first and its fields after
 * it. ManifestWriter puts out the release, previous and local lines in its constructor, so every
 * entry comes after them; entry then adds one line for a path, building it in the shared line_
 * buffer. read_manifest takes the same lines back strictly: it hands over the collected header
 * once, then each entry in file order, and treats a line that breaks the form as damage. The order
 * of fields in entry and in read_manifest has to stay the same.
 */
#include "manifest.h"

#include <charconv>

#include "support/error.h"

namespace t42::install {

namespace {

constexpr std::string_view kManifestHeader = "t42-update manifest 1";

void put_field(std::string &out, std::string_view text) {
  out += ' ';
  put_text(out, text);
}

void put_unsigned(std::string &out, std::uint64_t value) {
  out += ' ';
  out += std::to_string(value);
}

// Pads to at least four octal digits: mode 0644 converts to "644" and gets one '0' in front, mode
// 0 becomes "0000". The mask leaves at most four digits, so the eight byte buffer cannot run out.
void put_mode(std::string &out, std::uint32_t mode) {
  char digits[8];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, mode & 07777U, 8);
  out += ' ';
  out.append(4 - std::min<std::size_t>(4, static_cast<std::size_t>(end - digits)), '0');
  out.append(digits, end);
}

// Assigns the kind instead of appending it, which drops the line the reused buffer held before.
void put_release(std::string &out, const char *kind, const ReleaseId &id) {
  out = kind;
  put_field(out, id.name);
  put_field(out, id.version);
}

// The whole word has to be octal digits: "0689" stops the conversion at the '8', so end falls
// short of the word's end. An empty word gives an error, and a value above 07777 would carry bits
// that are no permission bits.
std::uint32_t mode_of(Fields &fields) {
  const std::string_view word = fields.word();
  std::uint32_t mode = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), mode, 8);
  if (error != std::errc() || end != word.data() + word.size() || mode > 07777) fields.damaged();
  return mode;
}

}  // namespace

ManifestWriter::ManifestWriter(int fd, const ManifestHeader &header, std::string shown)
    : writer_(fd, kManifestHeader, std::move(shown)) {
  put_release(line_, "release", header.release);
  writer_.line(line_);
  put_release(line_, "previous", header.previous);
  writer_.line(line_);
  for (const UnitLocalPath &local : header.local) {
    line_ = "local";
    put_field(line_, local.path);
    put_unsigned(line_, local.tree ? 1 : 0);
    writer_.line(line_);
  }
}

void ManifestWriter::entry(const ManifestEntry &e) {
  line_.assign(1, e.type);
  put_mode(line_, e.mode);
  put_unsigned(line_, e.uid);
  put_unsigned(line_, e.gid);
  switch (e.type) {
    case 'f':
      put_unsigned(line_, static_cast<std::uint64_t>(e.size));
      put_field(line_, e.sha256);
      break;
    case 'l':
      put_field(line_, e.target);
      break;
    case 'c':
    case 'b':
      put_unsigned(line_, e.major);
      put_unsigned(line_, e.minor);
      break;
    default:
      break;
  }
  // These two end the line of every type, so the reader can take them after the part that depends
  // on the type.
  put_field(line_, e.xattrs);
  put_field(line_, e.path);
  writer_.line(line_);
}

void read_manifest(int fd, const std::string &shown,
                   const std::function<void(const ManifestHeader &)> &header,
                   const std::function<void(const ManifestEntry &)> &each) {
  ManifestHeader head;
  bool has_release = false;
  bool has_previous = false;
  bool header_done = false;
  // One object serves all entry lines, so a callback that wants to keep an entry has to copy it.
  ManifestEntry e;
  read_records(fd, kManifestHeader, shown, [&](std::string_view line) {
    Fields fields(line, shown);
    const std::string_view kind = fields.word();
    if (kind == "release" || kind == "previous") {
      // A second line of the same kind is damage, and so is one after the first entry, since the
      // header has been handed over by then.
      if (header_done || (kind == "release" ? has_release : has_previous)) fields.damaged();
      ReleaseId &id = kind == "release" ? head.release : head.previous;
      (kind == "release" ? has_release : has_previous) = true;
      id.name = fields.text();
      id.version = fields.text();
      fields.end();
      return;
    }
    if (kind == "local") {
      if (header_done) fields.damaged();
      UnitLocalPath local;
      local.path = fields.path();
      local.tree = fields.flag();
      fields.end();
      head.local.push_back(std::move(local));
      return;
    }
    // The first line of another kind closes the header, which is complete only with both release
    // lines; local lines are optional.
    if (!header_done) {
      if (!has_release || !has_previous) fields.damaged();
      header(head);
      header_done = true;
    }
    if (kind.size() != 1 || std::string_view("fdlcbp").find(kind[0]) == std::string_view::npos) {
      fields.damaged();
    }
    e.type = kind[0];
    e.mode = mode_of(fields);
    e.uid = fields.number32();
    e.gid = fields.number32();
    // Drops what the line before left in e: a folder after a file would otherwise carry the file's
    // size and digest.
    e.size = 0;
    e.sha256.clear();
    e.target.clear();
    e.major = e.minor = 0;
    switch (e.type) {
      case 'f': {
        const std::uint64_t size = fields.unsigned_number();
        // The entry's size is signed; a larger number would turn negative in the cast below.
        if (size > static_cast<std::uint64_t>(INT64_MAX)) fields.damaged();
        e.size = static_cast<std::int64_t>(size);
        e.sha256 = fields.text();
        if (e.sha256.size() != 64) fields.damaged();
        break;
      }
      case 'l':
        e.target = fields.text();
        break;
      case 'c':
      case 'b':
        e.major = fields.number32();
        e.minor = fields.number32();
        break;
      default:
        break;
    }
    e.xattrs = fields.text();
    e.path = fields.path(e.type == 'd');
    fields.end();
    each(e);
  });
  // A manifest without entries never reached the handover inside the loop, so its header is
  // checked and delivered here.
  if (!header_done) {
    if (!has_release || !has_previous) record_damaged(shown);
    header(head);
  }
}

bool is_unit_local(const std::vector<UnitLocalPath> &local, std::string_view path) {
  for (const UnitLocalPath &l : local) {
    if (path == l.path) return true;
    // The character after the prefix must be a slash: a subtree "etc/app" covers "etc/app/x" but
    // not "etc/apple". The length test comes first so that this character exists.
    if (l.tree && path.size() > l.path.size() && path.starts_with(l.path) &&
        path[l.path.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace t42::install
