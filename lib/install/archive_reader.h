// Reading a tar archive from a descriptor, entry by entry, with libarchive:
// the tar formats only (ustar, GNU, pax), no compression filter.
#pragma once

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace t42::install {

struct ArchiveFree {
  void operator()(archive *a) const noexcept { ::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

enum class EntryKind : std::uint8_t { kFolder, kFile, kSymlink, kHardlink, kSpecial };

// A file's metadata as an archive holds it (mode: permission bits only).
struct Metadata {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

struct ArchiveEntry {
  std::string name;  // as the archive holds it
  EntryKind kind = EntryKind::kFile;
  const char *special_type = "";  // what a special entry is, for messages
  Metadata metadata;
  std::int64_t size = 0;
  std::string link;  // a symbolic link's target, a hard link's source name
};

class ArchiveReader {
 public:
  // Reads from fd's current position; the descriptor stays the caller's.
  explicit ArchiveReader(int fd);

  // The next entry's header; false at the end of the archive.
  bool next(ArchiveEntry &entry);

  // Hands the current entry's data to sink block by block, each at its
  // offset in the file (a gap between blocks is a hole). Returns the end of
  // the last block.
  using DataSink = std::function<void(const char *data, std::size_t size, std::int64_t offset)>;
  std::int64_t read_data(const DataSink &sink, const std::string &shown);

  // Writes the current entry's data into out, a fresh regular file, holes
  // included, up to size_in_archive bytes. shown names out's target.
  void copy_data(int out, std::int64_t size_in_archive, const std::string &shown);

 private:
  [[noreturn]] void fail_read(const std::string &what);

  ArchivePtr archive_;
};

// Writes size bytes of data into out at offset, whatever short writes occur.
void write_at(int out, const char *data, std::size_t size, std::int64_t offset,
              const std::string &shown);

}  // namespace t42::install
