// apply: a signed package from download to committed release.
#pragma once

#include <string>

#include "operations.h"

namespace t42::update {

// The paths apply trusts, fixed when the program is built.
struct ApplySettings {
  std::string pubkey;
  std::string unpacker;
  std::string package_path;  // the unpacker's
  std::string payload_path;  // the unpacker's
  std::string module_list;   // inside the release
  bool accept_sha1 = false;
  int (*load_module)(const char *) = nullptr;
};

// Places, verifies, unpacks, installs, loads the modules and (with commit)
// commits. Returns an ExitStatus.
int run_apply(const Target &target, const ApplySettings &settings, const std::string &package,
              const std::string &signature, bool commit, bool allow_downgrade = false);

}  // namespace t42::update
