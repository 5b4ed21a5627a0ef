// Restarting the unit, for apply --reboot and commit --if-healthy --reboot.
#pragma once

#include <string>

#include "log.h"

namespace t42::update {

// Says "rebooting the unit", syncs the file systems, then runs program as
// run_child (child_process.h) does, without a time limit. True when it exits
// with 0; otherwise a line says how it ended.
bool run_reboot_program(const std::string &program, const Log &log);

// How the unit is restarted: the build's T42_UPDATE_REBOOT_PROGRAM through
// run_reboot_program. Tests give their own run, so that no host test ever
// restarts the machine.
struct Reboot {
  std::string program;
  bool (*run)(const std::string &program, const Log &log) = run_reboot_program;
};

// The reboot for a tree: the system's own root restarts through program;
// any other tree (an image, a test's scratch root) is not the running
// unit's, and its run only says that nothing is restarted.
Reboot reboot_for(bool system_root, std::string program);

}  // namespace t42::update
