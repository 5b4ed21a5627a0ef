// The command line: t42-update [--root DIR] COMMAND [ARGUMENTS].
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace t42::update {

enum class Command {
  kApply,
  kInstall,
  kRecover,
  kCommit,
  kRollback,
  kStatus,
  kVerify,
  kCheck,
  kHelp,
  kVersion
};

struct Invocation {
  Command command = Command::kHelp;
  std::string root = "/";
  bool commit = true;                 // apply without --no-commit or --reboot
  bool reboot = false;                // apply --reboot, commit --if-healthy --reboot
  bool if_healthy = false;            // commit --if-healthy
  bool allow_downgrade = false;       // apply, install: --allow-downgrade
  bool boot = false;                  // recover --boot
  bool json = false;                  // status, verify: --json
  std::vector<std::string> operands;  // PACKAGE SIGNATURE, or ARCHIVE
};

// Parses argv. A usage error throws Error{EINVAL, what is wrong}: it names
// an option or a count, never echoes an operand.
Invocation parse_command_line(int argc, const char *const *argv);

// --help prints both; a usage error, the synopsis after its message.
const char *synopsis_text() noexcept;
const char *description_text() noexcept;

}  // namespace t42::update
