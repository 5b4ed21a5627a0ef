// t42tool: writes and inspects update packages, and gives the toolkit's file
// cipher, signatures and Base32 codec a command line.
#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstring>
#include <string_view>

#include <t42/crypto.h>
#include "commands.h"
#include "options.h"
#include "support/error.h"

namespace {

// From the project's version, set where the build is configured.
constexpr const char *kVersion = T42_VERSION;

struct Command {
  std::string_view name;
  int (*run)(int, char **);
  std::string_view summary;
};

constexpr Command kCommands[] = {
    {"pack", t42::tool::cmd_pack, "write an update package"},
    {"inspect", t42::tool::cmd_inspect, "check an update package without unpacking it"},
    {"encrypt", t42::tool::cmd_encrypt, "encrypt a file (AES-256-CBC, zero IV)"},
    {"decrypt", t42::tool::cmd_decrypt, "decrypt a file written by encrypt"},
    {"sign", t42::tool::cmd_sign, "sign a file (RSA over SHA-1 or SHA-256)"},
    {"verify", t42::tool::cmd_verify, "verify a file's signature"},
    {"base32", t42::tool::cmd_base32, "Base32 encode or decode a stream"},
};

void usage(std::FILE *out) {
  std::fputs(
      "usage: t42tool <command> [options]   (t42tool <command> --help)\n"
      "       t42tool --help | -h\n"
      "       t42tool --version | -V\n"
      "\ncommands:\n",
      out);
  for (const auto &command : kCommands) {
    std::fprintf(out, "  %-8.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fputs("\n", out);
  std::fputs(t42::tool::kExitStatusHelp, out);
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
  for (const auto &command : kCommands) {
    if (command.name == name) {
      openssl_init();
      int status = t42::tool::kExitFailure;
      try {
        status = command.run(argc - 2, argv + 2);
      } catch (const t42::Error &error) {
        // What stopped the command, from wherever inside it was found.
        status = t42::tool::fail(command.name.data(), error.message);
      }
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
