#include "archive_reader.h"

#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.h"
#include "support/error.h"
#include "support/file_io.h"

namespace t42::install {

namespace {

// libarchive's own read buffer is the only buffer the data passes through,
// so memory stays flat whatever the archive's size.
constexpr std::size_t kReadBlockSize = std::size_t{128} * 1024;

// A damaged or foreign archive is EINVAL; a failed read keeps its errno.
// libarchive marks format errors with EILSEQ on Linux (its private
// ARCHIVE_ERRNO_FILE_FORMAT) and others with -1.
int archive_error_code(archive *a) {
  const int code = ::archive_errno(a);
  if (code <= 0 || code == EILSEQ) return EINVAL;
  return code;
}

// A pax header may give any number as an owner or group. Cut to 32 bits, one
// beyond them would become root; the highest, (uid_t)-1, means "leave it as
// it is" to chown. Both are refused, as GNU tar refuses them.
std::uint32_t owner_id(la_int64_t id, const std::string &name, const char *which) {
  if (id < 0 || id >= la_int64_t{UINT32_MAX}) {
    fail(EOVERFLOW, printable(name) + ": refused: its " + which + " " + std::to_string(id) +
                        " is out of range");
  }
  return static_cast<std::uint32_t>(id);
}

}  // namespace

ArchiveReader::ArchiveReader(int fd) : archive_(::archive_read_new()) {
  if (!archive_) fail(ENOMEM, "the archive reader cannot be made: out of memory");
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

bool ArchiveReader::next(ArchiveEntry &entry) {
  archive_entry *header = nullptr;
  const int result = ::archive_read_next_header(archive_.get(), &header);
  if (result == ARCHIVE_EOF) return false;
  // A warning (an unknown pax keyword, say) still gives a whole header.
  if (result != ARCHIVE_OK && result != ARCHIVE_WARN) fail_read("the archive cannot be read");

  const char *name = ::archive_entry_pathname(header);
  if (name == nullptr) fail_read("an entry's name cannot be read");
  entry.name = name;
  entry.link.clear();
  entry.special_type = "";
  const char *hardlink = ::archive_entry_hardlink(header);
  if (hardlink != nullptr) {
    entry.kind = EntryKind::kHardlink;
    entry.link = hardlink;
  } else {
    switch (::archive_entry_filetype(header)) {
      case AE_IFREG:
        entry.kind = EntryKind::kFile;
        break;
      case AE_IFDIR:
        entry.kind = EntryKind::kFolder;
        break;
      case AE_IFLNK: {
        entry.kind = EntryKind::kSymlink;
        const char *target = ::archive_entry_symlink(header);
        if (target == nullptr)
          fail_read(printable(entry.name) + ": the link target cannot be read");
        entry.link = target;
        break;
      }
      case AE_IFCHR:
        entry.kind = EntryKind::kSpecial;
        entry.special_type = "a character device";
        break;
      case AE_IFBLK:
        entry.kind = EntryKind::kSpecial;
        entry.special_type = "a block device";
        break;
      case AE_IFIFO:
        entry.kind = EntryKind::kSpecial;
        entry.special_type = "a FIFO";
        break;
      case AE_IFSOCK:
        entry.kind = EntryKind::kSpecial;
        entry.special_type = "a socket";
        break;
      default:
        entry.kind = EntryKind::kSpecial;
        entry.special_type = "of an unknown type";
        break;
    }
  }
  entry.metadata.mode = static_cast<std::uint32_t>(::archive_entry_perm(header)) & 07777U;
  entry.metadata.uid = owner_id(::archive_entry_uid(header), entry.name, "owner");
  entry.metadata.gid = owner_id(::archive_entry_gid(header), entry.name, "group");
  entry.metadata.mtime_sec = ::archive_entry_mtime(header);
  entry.metadata.mtime_nsec = ::archive_entry_mtime_nsec(header);
  entry.size = ::archive_entry_size_is_set(header) != 0 ? ::archive_entry_size(header) : 0;
  return true;
}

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
    end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
  }
  return end;
}

void write_at(int out, const char *data, std::size_t size, std::int64_t offset,
              const std::string &shown) {
  if (!pwrite_all(out, data, size, static_cast<off_t>(offset))) fail_errno(shown + ": write");
}

void ArchiveReader::copy_data(int out, std::int64_t size_in_archive, const std::string &shown) {
  const std::int64_t end =
      read_data([&](const char *data, std::size_t size,
                    std::int64_t offset) { write_at(out, data, size, offset, shown); },
                shown);
  // A hole at the end of a sparse file comes as no data block at all.
  if (end < size_in_archive && ::ftruncate(out, static_cast<off_t>(size_in_archive)) != 0) {
    fail_errno(shown + ": ftruncate");
  }
}

}  // namespace t42::install
