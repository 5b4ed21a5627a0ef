// Command-line pieces shared by "t42tool pack" and "t42tool inspect".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/ossl.h"
#include "options.h"
#include "package/package_writer.h"
#include "support/secret.h"

namespace t42::tool {

// Help lines for the three ways of giving the key passphrase.
inline constexpr const char *kPassphraseHelp =
    "  --firmware IMAGE     the passphrase is the MD5 of this firmware image in\n"
    "                       lower-case hex, as the unit derives it with md5sum\n"
    "  --passphrase TEXT    the passphrase itself (never printed; other users can\n"
    "                       see a command line until it is read: prefer\n"
    "                       --passphrase-file)\n"
    "  --passphrase-file FILE\n"
    "                       a file whose first line is the passphrase (no NUL byte)\n";

// The passphrase from whichever of --firmware, --passphrase and
// --passphrase-file was given (parse_package_command has made sure that it is
// exactly one). Throws an Error when it cannot be had.
void passphrase_from_options(const Options &options, SecretString &passphrase);

// Parses the arguments of pack or inspect; the value of --passphrase is moved
// out of argv (see Options::parse). Returns the options to run with; or
// nothing, with exit_status set: 0 after printing the help for --help, 2
// after a usage error that was reported (including a passphrase given in
// none or more than one way, or an empty --passphrase).
std::optional<Options> parse_package_command(const char *command, int argc, char **argv,
                                             const OptionSpec &accepted, void (*print_help)(),
                                             int &exit_status);

// A PEM private key file opened with the passphrase; never prompts. A key
// that is not encrypted is refused (EINVAL): it would open with any
// passphrase. Throws an Error when the key cannot be had.
ossl::PkeyPtr read_private_key(const std::string &path, const char *passphrase);

// A decimal number in 0..max, or nullopt.
std::optional<std::uint32_t> parse_number(const std::string &text, std::uint32_t max);

}  // namespace t42::tool
