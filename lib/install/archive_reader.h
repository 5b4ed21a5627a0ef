// Reading a tar archive from a descriptor, entry by entry, with libarchive:
// the tar formats only (ustar, GNU, pax), no compression filter.
#pragma once

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace t42::install {

struct ArchiveFree {
  void operator()(archive *a) const noexcept { ::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

enum class EntryKind : std::uint8_t {
  kFolder,
  kFile,
  kSymlink,
  kHardlink,
  kCharDevice,
  kBlockDevice,
  kFifo,
  kSocket,  // never installed, as tar -x makes none
};

// A file's metadata as an archive holds it (mode: permission bits only).
struct Metadata {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

// Extended attributes (name, value), as the archive lists them.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

struct ArchiveEntry {
  std::string name;  // as the archive holds it
  EntryKind kind = EntryKind::kFile;
  Metadata metadata;
  std::int64_t size = 0;
  std::uint64_t device = 0;  // a device file's number (major and minor)
  std::string link;          // a symbolic link's target, a hard link's source name
  Xattrs xattrs;
};

class ArchiveReader {
 public:
  // Reads from fd's current position; the descriptor stays the caller's.
  explicit ArchiveReader(int fd);

  // The next entry's header; false at the end of the archive. Refuses
  // (EOVERFLOW, EILSEQ, EINVAL) what this system cannot hold: owners and
  // groups beyond 32 bits, a size below 0, a time beyond time_t, a device
  // number mknod cannot take, an entry of an unknown type, a name that
  // cannot be read.
  bool next(ArchiveEntry &entry);

  // Hands the current entry's data to sink block by block, each at its
  // offset in the file (a gap between blocks is a hole). Returns the end of
  // the last block.
  using DataSink = std::function<void(const char *data, std::size_t size, std::int64_t offset)>;
  std::int64_t read_data(const DataSink &sink, const std::string &shown);

  // The current entry's data as a text, holes as zeros, at most limit bytes.
  std::string read_text(std::size_t limit, const std::string &shown);

 private:
  [[noreturn]] void fail_read(const std::string &what);

  ArchivePtr archive_;
};

// Writes size bytes of data into out at offset, whatever short writes occur.
void write_at(int out, const char *data, std::size_t size, std::int64_t offset,
              const std::string &shown);

}  // namespace t42::install
