// t42tool: writes and inspects update packages, and gives the toolkit's file
// cipher, signatures and Base32 codec a command line.
#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <t42/crypto.h>
#include "commands.h"
#include "options.h"
#include "support/error.h"

namespace {

// From the project's version, set where the build is configured.
constexpr const char *kVersion = T42_VERSION;

using t42::tool::Command;

constexpr const Command *kCommands[] = {
    &t42::tool::kPackCommand,    &t42::tool::kInspectCommand, &t42::tool::kEncryptCommand,
    &t42::tool::kDecryptCommand, &t42::tool::kSignCommand,    &t42::tool::kVerifyCommand,
    &t42::tool::kBase32Command,
};

void usage(std::FILE *out) {
  std::fputs(
      "usage: t42tool <command> [options]   (t42tool <command> --help)\n"
      "       t42tool --help | -h\n"
      "       t42tool --version | -V\n"
      "\ncommands:\n",
      out);
  for (const Command *command : kCommands) {
    std::fprintf(out, "  %-8.*s %.*s\n", static_cast<int>(command->name.size()),
                 command->name.data(), static_cast<int>(command->summary.size()),
                 command->summary.data());
  }
  std::fputs("\n", out);
  std::fputs(t42::tool::kExitStatusHelp, out);
}

// For the bash completion, and not in the usage: a line for the program
// itself ("t42tool --help --version"), then one for each command (see
// print_option_list).
void list_options() {
  std::puts("t42tool --help --version");
  for (const Command *command : kCommands) t42::tool::print_option_list(*command);
}

// Runs the command on its arguments: the options parsed, --help answered,
// the rules checked, then its work.
int run(const Command &command, int argc, char **argv) {
  const std::string name(command.name);
  const auto options = t42::tool::Options::parse(name.c_str(), argc, argv, command.options);
  if (!options) return t42::tool::kExitUsage;
  if (options->has(t42::tool::kHelpOption.name)) {
    t42::tool::print_help(command);
    return t42::tool::kExitOk;
  }
  if (const int status = t42::tool::check_rules(command, *options); status != t42::tool::kExitOk) {
    return status;
  }
  try {
    return command.run(name.c_str(), *options);
  } catch (const t42::Error &error) {
    // What stopped the command, from wherever inside it was found.
    return t42::tool::report_failure(name.c_str(), error.message);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(stderr);
    return t42::tool::kExitUsage;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return t42::tool::kExitOk;
  }
  if (name == "--version" || name == "-V") {
    std::printf("t42tool %s\n", kVersion);
    return t42::tool::kExitOk;
  }
  if (name == "--list-options" && argc == 2) {
    list_options();
    return t42::tool::kExitOk;
  }
  for (const Command *command : kCommands) {
    if (command->name == name) {
      openssl_init();
      const int status = run(*command, argc - 2, argv + 2);
      openssl_exit();
      return status;
    }
  }
  // Neither message quotes the argument: it may be a secret typed in the
  // wrong place. The value of a "--name=value" goes from argv as in a command.
  if (name.starts_with("-")) {
    if (char *value = std::strchr(argv[1], '='); value != nullptr) {
      ::explicit_bzero(value + 1, std::strlen(value + 1));
    }
    std::fputs("t42tool: options go after the command\n", stderr);
  } else {
    std::fputs("t42tool: unknown command\n", stderr);
  }
  usage(stderr);
  return t42::tool::kExitUsage;
}
