// t42-update: installs releases on the T42VANE unit transactionally. The
// paths it trusts are fixed when it is built (CMakeLists.txt).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <t42/utils.h>
#include "apply.h"
#include "cli.h"
#include "exit_status.h"
#include "health.h"
#include "log.h"
#include "operations.h"
#include "reboot.h"
#include "root.h"

namespace {

using namespace t42::update;

int apply(const Target &target, const Invocation &invocation) {
  const ApplySettings settings{T42_UPDATE_PUBKEY,    T42_UPDATE_UNPACKER,    UPDATER_PACKAGE_PATH,
                               UPDATER_PAYLOAD_PATH, T42_UPDATE_MODULE_LIST, T42_UPDATE_ACCEPT_SHA1,
                               load_module};
  const std::string &package = invocation.operands[0];
  target.log.step("applying " + package);
  const AfterInstall after = invocation.reboot   ? AfterInstall::kForReboot
                             : invocation.commit ? AfterInstall::kCommit
                                                 : AfterInstall::kLeaveUncommitted;
  const int status = run_apply(target, settings, package, invocation.operands[1], after,
                               invocation.allow_downgrade);
  if (status == kDone) {
    target.log.step("update installed");
  } else {
    target.log.step("update failed, exit status " + std::to_string(status));
  }
  if (status == kDone && invocation.reboot) {
    const Reboot reboot = reboot_for(target.system_root, T42_UPDATE_REBOOT_PROGRAM);
    reboot.run(reboot.program, target.log);
  }
  return status;
}

int commit(const Target &target, const Invocation &invocation) {
  if (!invocation.if_healthy) return run_commit(target);
  const Reboot reboot = reboot_for(target.system_root, T42_UPDATE_REBOOT_PROGRAM);
  return run_commit_if_healthy(target, invocation.reboot ? &reboot : nullptr);
}

int run(const Invocation &invocation) {
  const bool system_root = is_system_root(invocation.root);
  const Log log(system_root);
  const Target target{invocation.root, system_root, log};
  switch (invocation.command) {
    case Command::kInstall:
      return run_install(target, invocation.operands[0], invocation.allow_downgrade);
    case Command::kRecover:
      return run_recover(target, invocation.boot);
    case Command::kCommit:
      return commit(target, invocation);
    case Command::kRollback:
      return run_rollback(target);
    case Command::kStatus:
      return run_status(target, invocation.json);
    case Command::kVerify:
      return run_verify(target, invocation.json);
    case Command::kCheck:
      return run_check(target);
    case Command::kApply:
      return apply(target, invocation);
    case Command::kHelp:
    case Command::kVersion:
      break;
  }
  return kUsage;
}

}  // namespace

// Parsing comes first and touches nothing on disk, so a usage error, --help and --version all end
// before the umask is changed or the root is looked at.
int main(int argc, char **argv) {
  Invocation invocation;
  // Covers the parsing alone: an Error thrown later, from run, is not caught here and is not
  // reported as a usage error.
  try {
    invocation = parse_command_line(argc, argv);
  } catch (const t42::Error &error) {
    std::fprintf(stderr, "t42-update: %s\n%s", error.message.c_str(), synopsis_text());
    return kUsage;
  }
  if (invocation.command == Command::kHelp) {
    // Help that was asked for goes to standard output and succeeds; after a usage error the
    // synopsis goes to standard error instead.
    std::fputs(synopsis_text(), stdout);
    std::fputs(description_text(), stdout);
    return kDone;
  }
  if (invocation.command == Command::kVersion) {
    std::puts("t42-update " T42_VERSION);
    return kDone;
  }
  // Nothing the program creates is for anyone but root; the install library
  // sets the modes of the release itself.
  ::umask(077);
  return run(invocation);
}
