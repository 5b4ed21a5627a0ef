// The manifest of an installed release: every path it installed with its
// type, mode, owner and the identity of its content (a file's size and
// SHA-256, a link's target, a device's number) and an xattr digest; its
// name and version, the one it replaced, and its unit-local paths. Kept in
// the root's state folder (ROOT/.t42-update/manifest, mode 0600), switched
// with the release and brought back by a rollback; what verify checks the
// tree against and what the next install removes paths by. A record file
// (record_file.h):
//   release NAME VERSION        previous NAME VERSION
//   local PATH TREE             a unit-local path (TREE 1: the subtree)
//   f MODE UID GID SIZE SHA256 XATTRS PATH
//   d MODE UID GID XATTRS PATH
//   l MODE UID GID TARGET XATTRS PATH
//   c|b MODE UID GID MAJOR MINOR XATTRS PATH
//   p MODE UID GID XATTRS PATH
// MODE in octal; XATTRS is xattr_digest's; texts escaped as record_file.h
// says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record_file.h"
#include "release_info.h"

namespace t42::install {

struct ManifestHeader {
  ReleaseId release;
  ReleaseId previous;
  std::vector<UnitLocalPath> local;
};

struct ManifestEntry {
  char type = 'f';  // f d l c b p
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::string sha256;  // a file's, 64 hex digits
  std::string target;  // a link's
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string xattrs = "-";
  std::string path;
};

class ManifestWriter {
 public:
  ManifestWriter(int fd, const ManifestHeader &header, std::string shown);
  void entry(const ManifestEntry &entry);
  void seal() { writer_.seal(); }

 private:
  RecordWriter writer_;
  std::string line_;
};

// Reads the manifest at fd: header once its lines are read (before the
// first entry), then each entry in order.
void read_manifest(int fd, const std::string &shown,
                   const std::function<void(const ManifestHeader &)> &header,
                   const std::function<void(const ManifestEntry &)> &each);

// Whether path (normal) is a unit-local path of the list.
bool is_unit_local(const std::vector<UnitLocalPath> &local, std::string_view path);

}  // namespace t42::install
