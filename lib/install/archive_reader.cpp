/*
 * Turns a tar stream into ArchiveEntry values through libarchive, checking each number before it
 * is narrowed or passed on. The constructor opens the stream, next() moves to an entry and fills
 * in its header, and read_data() or read_text() then takes that entry's content, so content has to
 * be read before the following next(). All of them share the one libarchive handle and its
 * position, which only moves forward. Trouble leaves as an exception: fail_read() reports what
 * libarchive could not read, refuse() an entry that was read but cannot be accepted.
 */
#include "archive_reader.h"

#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "paths.h"
#include "support/error.h"
#include "support/file_io.h"

namespace t42::install {

namespace {

// libarchive's own read buffer is the only buffer the data passes through,
// so memory stays flat whatever the archive's size.
constexpr std::size_t kReadBlockSize = std::size_t{128} * 1024;

// What mknod takes: 12 bits of major and 20 of minor.
constexpr std::uint64_t kMostMajor = 0xfff;
constexpr std::uint64_t kMostMinor = 0xfffff;

// A damaged or foreign archive is EINVAL; a failed read keeps its errno.
// libarchive marks format errors with EILSEQ on Linux (its private
// ARCHIVE_ERRNO_FILE_FORMAT) and others with -1.
int archive_error_code(archive *a) {
  const int code = ::archive_errno(a);
  // Zero, meaning no error number was recorded, becomes EINVAL too, so a failure does not carry an
  // error value that reads as success.
  if (code <= 0 || code == EILSEQ) return EINVAL;
  return code;
}

[[noreturn]] void refuse(int code, const std::string &name, const std::string &why) {
  fail(code, printable(name) + ": refused: " + why);
}

// A pax header may give any number as an owner or group. Cut to 32 bits, one
// beyond them would become root; the highest, (uid_t)-1, means "leave it as
// it is" to chown. Both are refused, as GNU tar refuses them.
std::uint32_t owner_id(la_int64_t id, const std::string &name, const char *which) {
  // The test runs on the 64-bit value, before the cast: 4294967294 is the highest id accepted,
  // while 4294967295 and 4294967296 (which the cast would turn into 0) are refused.
  if (id < 0 || id >= la_int64_t{UINT32_MAX}) {
    refuse(EOVERFLOW, name,
           std::string("its ") + which + " " + std::to_string(id) + " is out of range");
  }
  return static_cast<std::uint32_t>(id);
}

EntryKind kind_of(archive_entry *header, const std::string &name) {
  switch (::archive_entry_filetype(header)) {
    case AE_IFREG:
      return EntryKind::kFile;
    case AE_IFDIR:
      return EntryKind::kFolder;
    case AE_IFLNK:
      return EntryKind::kSymlink;
    case AE_IFCHR:
      return EntryKind::kCharDevice;
    case AE_IFBLK:
      return EntryKind::kBlockDevice;
    case AE_IFIFO:
      return EntryKind::kFifo;
    case AE_IFSOCK:
      return EntryKind::kSocket;
    default:
      // refuse() does not return, which is why no value has to follow the switch.
      refuse(EINVAL, name, "an entry of an unknown type");
  }
}

}  // namespace

ArchiveReader::ArchiveReader(int fd) : archive_(::archive_read_new()) {
  if (!archive_) fail(ENOMEM, "the archive reader cannot be made: out of memory");
  // Only tar is registered, so libarchive recognises no other format. If this throws, archive_ is
  // already constructed and its deleter frees the handle.
  if (::archive_read_support_format_tar(archive_.get()) != ARCHIVE_OK ||
      ::archive_read_open_fd(archive_.get(), fd, kReadBlockSize) != ARCHIVE_OK) {
    fail_read("the archive cannot be opened");
  }
}

void ArchiveReader::fail_read(const std::string &what) {
  const char *reason = ::archive_error_string(archive_.get());
  fail(archive_error_code(archive_.get()),
       what + ": " + printable(reason != nullptr ? reason : "unreadable"));
}

// Fills entry from the next header. Content of the previous entry that was not read is skipped by
// libarchive. When this throws, entry may be partly filled and should not be used.
bool ArchiveReader::next(ArchiveEntry &entry) {
  archive_entry *header = nullptr;
  const int result = ::archive_read_next_header(archive_.get(), &header);
  if (result == ARCHIVE_EOF) return false;
  // A warning (an unknown pax keyword, say) still gives a whole header.
  if (result != ARCHIVE_OK && result != ARCHIVE_WARN) fail_read("the archive cannot be read");

  const char *name = ::archive_entry_pathname(header);
  if (name == nullptr) fail(EILSEQ, "an entry's name cannot be read as this system stores names");
  entry.name = name;
  // Callers may pass the same object for entry after entry. These three fields are set below only
  // for some entries, so they are cleared here; the remaining fields are assigned on every
  // successful call.
  entry.link.clear();
  entry.xattrs.clear();
  entry.device = 0;
  // The hard link name is looked at before the file type: an entry that has one is a hard link
  // whatever type its header gives, and kind_of() is not asked.
  const char *hardlink = ::archive_entry_hardlink(header);
  if (hardlink != nullptr) {
    entry.kind = EntryKind::kHardlink;
    entry.link = hardlink;
  } else {
    entry.kind = kind_of(header, entry.name);
  }
  if (entry.kind == EntryKind::kSymlink) {
    const char *target = ::archive_entry_symlink(header);
    if (target == nullptr) fail(EILSEQ, printable(entry.name) + ": the link target cannot be read");
    entry.link = target;
  }
  if (entry.kind == EntryKind::kCharDevice || entry.kind == EntryKind::kBlockDevice) {
    const auto major = static_cast<std::uint64_t>(::archive_entry_rdevmajor(header));
    const auto minor = static_cast<std::uint64_t>(::archive_entry_rdevminor(header));
    // Compared at 64 bits, before the casts to unsigned: a major of 4294967296 is refused here
    // instead of being cut to 0. The highest pair that passes is 4095,1048575.
    if (major > kMostMajor || minor > kMostMinor) {
      refuse(EOVERFLOW, entry.name,
             "a device number " + std::to_string(major) + "," + std::to_string(minor) +
                 " that this system cannot make");
    }
    entry.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  }
  // The mask keeps the nine rwx bits and the setuid, setgid and sticky bits.
  entry.metadata.mode = static_cast<std::uint32_t>(::archive_entry_perm(header)) & 07777U;
  entry.metadata.uid = owner_id(::archive_entry_uid(header), entry.name, "owner");
  entry.metadata.gid = owner_id(::archive_entry_gid(header), entry.name, "group");
  entry.metadata.mtime_sec = ::archive_entry_mtime(header);
  entry.metadata.mtime_nsec = ::archive_entry_mtime_nsec(header);
  // A round trip through time_t shows whether the value fits. Where time_t has 32 bits, 2147483648
  // comes back as a negative number and is refused; where it has 64 bits the two are equal.
  if (static_cast<std::time_t>(entry.metadata.mtime_sec) != entry.metadata.mtime_sec) {
    refuse(EOVERFLOW, entry.name, "its modification time does not fit this system's time_t");
  }
  if (entry.metadata.mtime_nsec < 0 || entry.metadata.mtime_nsec >= 1000000000) {
    refuse(EOVERFLOW, entry.name, "its modification time has no valid nanoseconds");
  }
  // A header without a size counts as size 0. A negative size is refused for each kind of entry,
  // since the kind is considered only afterwards.
  entry.size = ::archive_entry_size_is_set(header) != 0 ? ::archive_entry_size(header) : 0;
  if (entry.size < 0) refuse(EOVERFLOW, entry.name, "a size below 0");
  if (entry.kind != EntryKind::kFile) entry.size = 0;

  ::archive_entry_xattr_reset(header);
  const char *xattr_name = nullptr;
  const void *value = nullptr;
  std::size_t value_size = 0;
  // The value is copied with its length, so zero bytes inside it are kept. The loop ends at the
  // first result other than ARCHIVE_OK, which is how libarchive reports that no attribute is left.
  while (::archive_entry_xattr_next(header, &xattr_name, &value, &value_size) == ARCHIVE_OK) {
    if (xattr_name == nullptr || *xattr_name == '\0') {
      refuse(EINVAL, entry.name, "an extended attribute without a name");
    }
    entry.xattrs.emplace_back(xattr_name,
                              std::string(static_cast<const char *>(value), value_size));
  }
  return true;
}

// The block pointer belongs to libarchive and holds only until the next read, so sink must use or
// copy the data before it returns. An exception from sink ends the reading.
std::int64_t ArchiveReader::read_data(const DataSink &sink, const std::string &shown) {
  const void *block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::int64_t end = 0;
  for (;;) {
    const int result = ::archive_read_data_block(archive_.get(), &block, &size, &offset);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
      fail_read(shown + ": the data cannot be read");
    sink(static_cast<const char *>(block), size, offset);
    // Blocks of 512 bytes at offsets 0 and 4096 give 4608: the hole counts towards the end, though
    // sink is not called for it. Without any block the result is 0.
    end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
  }
  return end;
}

std::string ArchiveReader::read_text(std::size_t limit, const std::string &shown) {
  std::string text;
  read_data(
      [&](const char *data, std::size_t size, std::int64_t offset) {
        const auto at = static_cast<std::size_t>(offset);
        // Checked before the text grows, so limit also bounds the memory used. With a limit of 10,
        // a block of 4 bytes at offset 8 would end at 12 and fails.
        if (at + size > limit)
          fail(EFBIG, shown + ": more than " + std::to_string(limit) + " bytes");
        // Growing to the block's end fills a hole with zeros: with 3 bytes held and 2 arriving at
        // offset 6, the text becomes 8 long and bytes 3 to 5 are zero.
        if (text.size() < at + size) text.resize(at + size, '\0');
        std::copy(data, data + size, text.begin() + static_cast<std::ptrdiff_t>(at));
      },
      shown);
  return text;
}

// Takes data, size and offset as a DataSink receives them, so blocks land where they belong and
// gaps between them are left unwritten.
void write_at(int out, const char *data, std::size_t size, std::int64_t offset,
              const std::string &shown) {
  if (!pwrite_all(out, data, size, static_cast<off_t>(offset))) fail_errno(shown + ": write");
}

}  // namespace t42::install
