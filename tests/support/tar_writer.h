// Writes tar archives (pax) entry by entry, with names, types and metadata
// exactly as given: also what tar itself would not write (".." names,
// device entries, hard links to nothing), for tests of archive readers.
#pragma once

#include <string>

namespace t42::test {

struct TarMeta {
  unsigned mode = 0644;
  unsigned uid = 0;
  unsigned gid = 0;
  long long mtime_sec = 1700000000;
  long mtime_nsec = 0;
  // Further pax records, "key=value" a line: values a ustar header cannot
  // hold ("uid=4294967296"), which the pax header then gives instead.
  std::string pax = {};
  // A device entry's number.
  unsigned device_major = 0;
  unsigned device_minor = 0;
};

class TarWriter {
 public:
  explicit TarWriter(std::string path) : path_(std::move(path)) {}

  TarWriter &file(const std::string &name, const std::string &data, TarMeta meta = {});
  TarWriter &folder(const std::string &name, TarMeta meta = {0755});
  TarWriter &symlink(const std::string &name, const std::string &target, TarMeta meta = {0777});
  TarWriter &hardlink(const std::string &name, const std::string &source, TarMeta meta = {});
  // A typeflag of ustar: '3' character device, '4' block device, '6' FIFO.
  TarWriter &special(const std::string &name, char typeflag, TarMeta meta = {});

  // Writes the archive (with its end blocks) and returns its path.
  const std::string &write();

 private:
  TarWriter &add(const std::string &name, char typeflag, const TarMeta &meta,
                 const std::string &link, const std::string &data);

  std::string path_;
  std::string content_;
};

}  // namespace t42::test
