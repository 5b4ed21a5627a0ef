// Global options come before the command, the command's own after it; "--"
// ends the options, so that an operand may start with a dash.
#include "cli.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

namespace t42::update {
namespace {

// One row of the command table: the word typed, the Command it selects and the exact number of
// operands, which parse_command_line compares once every argument has been read.
struct CommandForm {
  std::string_view name;
  Command command;
  std::size_t operands;
};

// A new command needs a row here, and its options a branch in take_option. --help and --version
// have no row because they are matched as global options, so a bare "help" is an unknown command.
constexpr std::array kCommands{
    CommandForm{"apply", Command::kApply, 2},       CommandForm{"install", Command::kInstall, 1},
    CommandForm{"recover", Command::kRecover, 0},   CommandForm{"commit", Command::kCommit, 0},
    CommandForm{"rollback", Command::kRollback, 0}, CommandForm{"status", Command::kStatus, 0},
    CommandForm{"verify", Command::kVerify, 0},     CommandForm{"check", Command::kCheck, 0},
};

// A command's own option, set on the invocation; false for one it does
// not take.
bool take_option(std::string_view arg, Command command, Invocation &invocation) {
  // Each branch pairs an option with the commands that take it. A known option given to another
  // command falls through to false, and the caller then reports it as unknown: "status --boot"
  // ends as "status: unknown option --boot".
  const bool installs = command == Command::kApply || command == Command::kInstall;
  if (command == Command::kApply && arg == "--no-commit") {
    invocation.commit = false;
  } else if (installs && arg == "--allow-downgrade") {
    invocation.allow_downgrade = true;
  } else if (command == Command::kRecover && arg == "--boot") {
    invocation.boot = true;
  } else if ((command == Command::kStatus || command == Command::kVerify) && arg == "--json") {
    invocation.json = true;
  } else if (command == Command::kCommit && arg == "--if-healthy") {
    invocation.if_healthy = true;
  } else if ((command == Command::kApply || command == Command::kCommit) && arg == "--reboot") {
    // Only recorded here, as options may come in any order; parse_command_line checks how it
    // combines with the others after the last argument.
    invocation.reboot = true;
  } else {
    return false;
  }
  return true;
}

constexpr std::string_view kRootOption = "--root";

// Callers keep operands and option values out of text, which is why an unknown command is reported
// without its name.
[[noreturn]] void usage_error(std::string text) { t42::fail(EINVAL, std::move(text)); }

// A command that takes no root and no operands (--help, --version).
Invocation alone(Command command) {
  // Starts from the defaults, so a --root parsed before --help or --version is dropped.
  Invocation invocation;
  invocation.command = command;
  return invocation;
}

}  // namespace

// Works in two passes over one index: global options up to the first word without a dash, then
// that command's options and operands, which may be mixed. Combinations and the operand count are
// checked last, when everything is known.
Invocation parse_command_line(int argc, const char *const *argv) {
  Invocation result;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Returns at once, so nothing after --help is looked at, not even a wrong command.
    if (arg == "--help" || arg == "-h") return alone(Command::kHelp);
    if (arg == "--version" || arg == "-V") return alone(Command::kVersion);
    if (arg == kRootOption) {
      if (i + 1 >= argc) usage_error("--root needs a folder");
      result.root = argv[++i];
    } else if (arg.starts_with("--root=")) {
      // Skips the name and the equals sign: for "--root=/mnt" that is 6 + 1 characters, leaving
      // "/mnt".
      result.root = std::string(arg.substr(kRootOption.size() + 1));
    } else if (arg.starts_with("-")) {
      usage_error("unknown option " + std::string(arg.substr(0, arg.find('='))));
    } else {
      break;
    }
    // Covers both spellings, as "--root=" and an empty separate argument each leave root empty.
    if (result.root.empty()) usage_error("--root needs a folder");
  }
  if (i >= argc) usage_error("no command");

  const std::string_view name = argv[i++];
  const CommandForm *form = nullptr;
  for (const CommandForm &candidate : kCommands) {
    if (candidate.name == name) form = &candidate;
  }
  if (form == nullptr) usage_error("unknown command");
  result.command = form->command;

  bool options_end = false;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      // Only the first "--" is dropped; a second one is an operand like whatever else follows.
      options_end = true;
    } else if (!options_end && take_option(arg, form->command, result)) {
    } else if (!options_end && arg.size() > 1 && arg.starts_with("-")) {
      // Reached only when take_option has declined the argument. A lone "-" is too short for this
      // branch and becomes an operand.
      usage_error(std::string(form->name) + ": unknown option " +
                  std::string(arg.substr(0, arg.find('='))));
    } else {
      result.operands.emplace_back(arg);
    }
  }
  // Must run before --reboot clears commit below; after that, every apply --reboot would look as
  // if --no-commit had been given too.
  if (result.reboot && form->command == Command::kApply && !result.commit) {
    usage_error("apply: --no-commit and --reboot exclude each other");
  }
  if (result.reboot && form->command == Command::kCommit && !result.if_healthy) {
    usage_error("commit: --reboot needs --if-healthy");
  }
  // apply --reboot leaves the release for the health check to commit.
  if (result.reboot && form->command == Command::kApply) result.commit = false;
  // The count must match exactly: apply with only PACKAGE gives 1 against 2 and ends in "apply
  // takes 2 operands".
  if (result.operands.size() != form->operands) {
    usage_error(std::string(form->name) + " takes " + std::to_string(form->operands) +
                (form->operands == 1 ? " operand" : " operands"));
  }
  return result;
}

const char *synopsis_text() noexcept {
  return "usage: t42-update [--root DIR] apply [--no-commit | --reboot] [--allow-downgrade]\n"
         "                                    PACKAGE SIGNATURE\n"
         "       t42-update [--root DIR] install [--allow-downgrade] ARCHIVE\n"
         "       t42-update [--root DIR] recover [--boot]\n"
         "       t42-update [--root DIR] commit [--if-healthy [--reboot]]\n"
         "       t42-update [--root DIR] rollback | check\n"
         "       t42-update [--root DIR] status [--json] | verify [--json]\n"
         "       t42-update --help | --version\n";
}

const char *description_text() noexcept {
  return "\n"
         "Updates the tree at DIR (default /) transactionally: apply checks the\n"
         "vendor's signature of an update package, unpacks it with the unpacker,\n"
         "installs the release, loads the kernel modules it lists and commits it;\n"
         "install, recover, commit, rollback and status are the steps on their own.\n"
         "status prints idle, uncommitted or interrupted (--json: the releases too);\n"
         "verify compares the tree with the installed release. check runs the health\n"
         "checks in DIR/etc/t42/health.d; commit --if-healthy commits only when they\n"
         "pass and rolls the release back otherwise (--reboot: then reboots); apply\n"
         "--reboot leaves the release for that commit at the next boot. See\n"
         "t42-update(8).\n";
}

}  // namespace t42::update
