// Remounting the unit's file systems, the mount table, loading kernel modules
// and writing to the kernel log.
#include <fcntl.h>
#include <mntent.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <t42/utils.h>
#include "support/c_boundary.h"
#include "support/resource.h"

// init_module is called by its number; this is the number the unit's kernel
// (ARM EABI) gives it.
#if defined(__arm__) && defined(__ARM_EABI__)
static_assert(SYS_init_module == 128, "init_module is system call 128 on ARM EABI");
#endif

namespace {

constexpr const char *kDataMountPoint = "/data";
constexpr const char *kRootMountPoint = "/";
// A remount keeps the file system it finds; the type is given for the record.
constexpr const char *kFileSystemType = "ubifs";
constexpr const char *kMountTable = "/proc/mounts";
constexpr const char *kKernelLog = "/dev/kmsg";

int remount(const char *target, unsigned long flags) noexcept {
  return ::mount("", target, kFileSystemType, MS_REMOUNT | flags, "");
}

struct MountTableCloser {
  void operator()(std::FILE *table) const noexcept { ::endmntent(table); }
};
using MountTablePtr = std::unique_ptr<std::FILE, MountTableCloser>;

// The kernel log stream, opened by the first do_syslog that can and kept for
// the life of the process (the exit closes it). It is deliberately not
// close-on-exec: commands run through the shell write to the same log.
std::FILE *flog = nullptr;

// Opens the kernel log for writing without O_CREAT, so that a missing device
// fails instead of leaving a plain file named kmsg in its place.
std::FILE *open_kernel_log() noexcept {
  t42::UniqueFd fd(::open(kKernelLog, O_WRONLY));
  if (!fd) return nullptr;
  std::FILE *stream = ::fdopen(fd.get(), "w");
  if (stream != nullptr) fd.release();
  return stream;
}

}  // namespace

extern "C" int mount_datafs_rw(void) { return remount(kDataMountPoint, 0); }
extern "C" int mount_datafs_ro(void) { return remount(kDataMountPoint, MS_RDONLY); }
extern "C" int mount_rootfs_rw(void) { return remount(kRootMountPoint, 0); }
extern "C" int mount_rootfs_ro(void) { return remount(kRootMountPoint, MS_RDONLY); }

extern "C" int is_mounted(const char *path) {
  MountTablePtr table(::setmntent(kMountTable, "re"));
  if (!table) return 0;
  while (const mntent *entry = ::getmntent(table.get())) {
    if (std::strcmp(entry->mnt_dir, path) == 0) return 1;
  }
  return 0;
}

// The image buffer is the one allocation: when it fails, -1 with ENOMEM and
// nothing printed, as for a file that cannot be read.
extern "C" int load_module(const char *path) {
  const int size = file_size(path);
  if (size <= 0) return -1;
  return t42::c_boundary(-1, [&] {
    const auto image =
        std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(size));
    if (load_data(path, image.get(), size) != size) return -1;
    if (::syscall(SYS_init_module, image.get(), static_cast<unsigned long>(size), "") != 0) {
      std::perror("init_module");
      return -1;
    }
    return 1;
  });
}

extern "C" int do_syslog(const char *text) {
  if (flog == nullptr) {
    flog = open_kernel_log();
    if (flog == nullptr) {
      std::perror("kmsg");
      return -1;
    }
  }
  std::fputs(text, flog);
  std::fflush(flog);
  return 0;
}
