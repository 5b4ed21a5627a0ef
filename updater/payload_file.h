// The payload file as the unpacker writes it. The payload path lies in a
// world-writable folder, the program runs as root, and a run may be killed at
// any moment (the OOM killer, a watchdog). So the path only ever holds
// nothing, an empty file of the run's own, or the complete payload, and no
// step needs the name to be free (another user could take it in that moment):
// - the empty file is made at the path where nothing stands there, or else
//   under a hidden name and renamed over what does: rename replaces a file or
//   link planted there in one step, never following it;
// - the bytes go to a replacement file in the same folder (see
//   support/replacement_file.h), renamed over the empty file only once
//   complete.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "support/replacement_file.h"

namespace t42::updater {

class PayloadFile {
 public:
  // The empty file at path and the file that will take its place. Throws an
  // Error when either cannot be made (a folder standing at path, say), and
  // then the path is left as it was.
  static PayloadFile create(const char *path);

  // All of data, or throws an Error.
  void write(const unsigned char *data, std::size_t size);

  // Puts the bytes at the path in place of the empty file, in one step.
  // Throws an Error if anything failed; the path then still holds the empty
  // file.
  void commit();

  // Drops the bytes and removes the empty file, if it is still the one at
  // the path.
  void discard();

 private:
  PayloadFile(std::string path, ReplacementFile bytes, dev_t dev, ino_t ino)
      : path_(std::move(path)), bytes_(std::move(bytes)), dev_(dev), ino_(ino) {}

  std::string path_;
  ReplacementFile bytes_;
  // Which file the empty one is, so that only it is ever removed.
  dev_t dev_;
  ino_t ino_;
};

}  // namespace t42::updater
