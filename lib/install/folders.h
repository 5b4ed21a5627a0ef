// Folders of the root reached without following a symbolic link, and the
// two kinds of sync the install orders its steps with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/resource.h"

namespace t42::install {

// Opens the folder at path (relative to the folder root_fd, "" for that
// folder itself) component by component, each with O_NOFOLLOW: a symbolic
// link anywhere on the way fails (ELOOP or ENOTDIR). An invalid descriptor
// with errno on failure.
UniqueFd open_folder(int root_fd, std::string_view path);

// The last folder opened, kept open: archives list a folder's entries
// together, so most lookups are for the folder of the entry before.
class FolderCache {
 public:
  explicit FolderCache(int root_fd) : root_fd_(root_fd) {}
  // A descriptor of the folder at path, owned by the cache and valid until
  // the next call; -1 with errno on failure.
  int open(std::string_view path);

 private:
  int root_fd_;
  std::string path_;
  UniqueFd fd_;
};

// fsync of an open file or folder; fails with the path shown.
void sync_fd(int fd, const std::string &shown);
// syncfs: everything written to the file system that holds fd.
void sync_file_system(int fd, const std::string &shown);

// Writes a file named name in folder dir so that it appears whole or not at
// all, and durably: write fills a temporary file (name.new), then fsync,
// rename, fsync of dir.
void write_durably_with(int dir, const char *name, const std::function<void(int fd)> &write,
                        const std::string &shown);
// The same with a whole text.
void write_durably(int dir, const char *name, const std::string &text, const std::string &shown);

// Creates an empty file named name in dir (if missing) and makes its name
// durable with an fsync of dir.
void create_marker(int dir, const char *name, const std::string &shown);

// The mount that path (relative to dir, "" for dir itself) lies on, where
// the kernel tells (Linux 5.8 and later; not through qemu-arm), else 0. A bind mount inside the
// root can show the device of the folder above it, yet no rename crosses it.
std::uint64_t mount_id(int dir, const char *path);

// The name of the file system type that holds fd when its content does not
// survive a reboot (tmpfs, ramfs, devtmpfs, devpts, proc, sysfs, cgroup and
// the like, by statfs's magic number), else null.
const char *volatile_file_system(int fd, const std::string &shown);

// Whether folder (a descriptor) is the top of a mount: its device or its
// mount differs from its parent's.
bool is_mount_top(int folder, const std::string &shown);

// A small regular file of the root (at most limit bytes), read without
// following a link anywhere on its path; "" when there is none.
std::string read_root_file(int root_fd, std::string_view path, std::size_t limit);

// Whether dir holds an entry named name.
bool has_entry(int dir, const char *name, const std::string &shown);

}  // namespace t42::install
