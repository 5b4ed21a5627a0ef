// Secrets read from files (passphrases, keys) and from the passphrase
// options, with no copy left behind in a buffer the program does not wipe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "options.h"
#include "support/error.h"
#include "support/secret_string.h"

namespace t42::tool {

// Far above any passphrase; a larger file is the wrong file.
inline constexpr std::size_t kPassphraseFileLimit = std::size_t{64} << 10;

// Reads the whole file at path, at most limit bytes, into content. The bytes
// go straight from read(2) into a buffer that is wiped afterwards; no stdio
// buffer holds them. Throws an Error whose message begins with kind ("key
// file: cannot open ...") and never shows the file's content.
void read_secret_file(std::string_view kind, const std::string &path, std::size_t limit,
                      SecretString &content);

// The first line of a passphrase file: everything before the first CR or LF.
// A NUL byte in it is refused (EINVAL).
void read_passphrase_file(const std::string &path, SecretString &passphrase);

// The passphrase of --passphrase or of --passphrase-file, whichever was given
// (the caller has made sure it is not both); passphrase stays empty when
// neither was. Throws an Error when the file cannot be read.
void passphrase_from_option(const Options &options, SecretString &passphrase);

}  // namespace t42::tool
