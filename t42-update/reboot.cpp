/*
 * Keeps the choice between a real restart and a logged refusal as a function pointer: reboot_for
 * picks it once from system_root, so whoever holds the Reboot calls run without asking again which
 * tree was updated.
 */
#include "reboot.h"

#include <unistd.h>

#include <utility>

#include "child_process.h"

namespace t42::update {
namespace {

bool decline_reboot(const std::string &, const Log &log) {
  log.step("not rebooting: the tree updated is not the system's own root");
  return false;
}

}  // namespace

bool run_reboot_program(const std::string &program, const Log &log) {
  log.step("rebooting the unit");
  // Whatever the reboot program does, what was written is on the storage.
  ::sync();
  const ChildEnd end = run_child(program, 0);
  // Any end other than an exit with 0 falls through to the failure line.
  if (end.kind == ChildEnd::Kind::kExited && end.value == 0) return true;
  log.step("reboot failed: " + program + ": " + describe(end));
  return false;
}

Reboot reboot_for(bool system_root, std::string program) {
  return {std::move(program), system_root ? run_reboot_program : decline_reboot};
}

}  // namespace t42::update
