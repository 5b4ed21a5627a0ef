// Command-line pieces shared by "t42tool pack" and "t42tool inspect".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command.h"
#include "crypto/ossl.h"
#include "options.h"
#include "package/package_writer.h"
#include "support/secret_string.h"

namespace t42::tool {

// The three ways of giving the key passphrase.
inline constexpr Option kFirmwareOption{.name = "--firmware",
                                        .value = "IMAGE",
                                        .kind = ValueKind::kFile,
                                        .help =
                                            "the passphrase is the MD5 of this firmware image in\n"
                                            "lower-case hex, as the unit derives it with md5sum"};
inline constexpr Option kPassphraseOption{
    .name = "--passphrase",
    .value = "TEXT",
    .kind = ValueKind::kText,
    .help =
        "the passphrase itself (never printed; other users can\n"
        "see a command line until it is read: prefer\n"
        "--passphrase-file)",
    .secret = true};
inline constexpr Option kPassphraseFileOption{
    .name = "--passphrase-file",
    .value = "FILE",
    .kind = ValueKind::kFile,
    .help = "a file whose first line is the passphrase (no NUL byte)"};

// The passphrase is given in exactly one way, and not as empty text.
inline constexpr Rule kOnePassphraseRule{
    .kind = Rule::Kind::kExactlyOne,
    .options = {"--firmware", "--passphrase", "--passphrase-file"},
    .message = "the key passphrase is missing: give --firmware, --passphrase or --passphrase-file",
    .several = "give only one of --firmware, --passphrase and --passphrase-file"};
inline constexpr Rule kPassphraseNotEmptyRule{.kind = Rule::Kind::kNotEmpty,
                                              .options = {"--passphrase"},
                                              .message = "the passphrase must not be empty"};

// The passphrase from whichever of --firmware, --passphrase and
// --passphrase-file was given (kOnePassphraseRule has made sure that it is
// exactly one). Throws an Error when it cannot be had.
void passphrase_from_options(const Options &options, SecretString &passphrase);

// A PEM private key file opened with the passphrase; never prompts. A key
// that is not encrypted is refused (EINVAL): it would open with any
// passphrase. Throws an Error when the key cannot be had.
ossl::PkeyPtr read_private_key(const std::string &path, const char *passphrase);

// A decimal number in 0..max, or nullopt.
std::optional<std::uint32_t> parse_number(const std::string &text, std::uint32_t max);

}  // namespace t42::tool
