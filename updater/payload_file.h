// The payload file as the unpacker writes it. The payload path lies in a
// world-writable folder, the program runs as root, and a run may be killed at
// any moment (the OOM killer, a watchdog). So the path only ever holds
// nothing, an empty file, or the complete payload:
// - it is first made an empty file of its own: whatever stood there (a link
//   planted to some other file included) is removed, never written through;
// - the bytes go to a replacement file in the same folder (see
//   replacement_file.h), renamed over the path only once complete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "replacement_file.h"

namespace t42::updater {

class PayloadFile {
 public:
  // The empty file at path and the file that will take its place; nullopt
  // (with errno) when either cannot be made, and nothing is left behind but
  // what the removal of an earlier file at path did.
  static std::optional<PayloadFile> create(const char *path);

  // All of data, or false with errno.
  bool write(const unsigned char *data, std::size_t size);

  // Puts the bytes at the path: the empty file goes first, so the bytes are
  // linked there directly and no other name for them ever exists (a kill in
  // between leaves the path absent). False (with errno) if anything failed;
  // the path then holds nothing or the empty file.
  bool commit();

  // Drops the bytes and removes the empty file at the path.
  void discard();

 private:
  PayloadFile(std::string path, package::ReplacementFile bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)) {}

  std::string path_;
  package::ReplacementFile bytes_;
};

}  // namespace t42::updater
