// The unpacker built with its fixed paths in a scratch folder of the build
// tree (t42_use_scratch_updater in tests/CMakeLists.txt), shared by every
// test that runs the whole program.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <stdexcept>

#include "support/resource.h"

namespace t42::test {

inline constexpr const char *kScratchUpdater = SCRATCH_UPDATER;
inline constexpr const char *kScratchDir = SCRATCH_DIR;
inline constexpr const char *kScratchPackage = SCRATCH_PACKAGE;
inline constexpr const char *kScratchPayload = SCRATCH_PAYLOAD;
inline constexpr const char *kScratchFirmware = SCRATCH_FIRMWARE;

// The scratch folder for one test alone, for as long as the lock lives: it
// waits for any other holder, then empties the folder (but for the lock).
class ScratchUpdaterLock {
 public:
  ScratchUpdaterLock() {
    std::filesystem::create_directories(kScratchDir);
    lock_.reset(::open(SCRATCH_DIR "/.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) {
      throw std::runtime_error("cannot lock " SCRATCH_DIR);
    }
    for (const auto &entry : std::filesystem::directory_iterator(kScratchDir)) {
      if (entry.path().filename() != ".lock") std::filesystem::remove_all(entry.path());
    }
  }

 private:
  UniqueFd lock_;
};

}  // namespace t42::test
