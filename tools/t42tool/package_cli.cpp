#include "package_cli.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <charconv>
#include <cstring>

namespace t42::tool {

package::Error passphrase_from_options(const Options &options, package::SecretString &passphrase) {
  const auto firmware = options.get("--firmware");
  auto text = options.get("--passphrase");
  if (firmware && text) return "give either --firmware or --passphrase, not both";
  if (!firmware && !text) return "the key passphrase is missing: give --firmware or --passphrase";
  if (firmware) return package::firmware_passphrase(*firmware, passphrase);

  std::string &given = *text;
  passphrase.assign(given);
  OPENSSL_cleanse(given.data(), given.size());
  if (passphrase.empty()) return "the passphrase must not be empty";
  return {};
}

namespace {

void wipe_passphrase_argument(int argc, char **argv, const OptionSpec &accepted) {
  for (int i = 0; i + 1 < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (!accepted.with_value.contains(std::string(arg))) continue;
    ++i;  // the next argument is this option's value
    if (arg == "--passphrase") OPENSSL_cleanse(argv[i], std::strlen(argv[i]));
  }
}

}  // namespace

std::optional<Options> parse_package_command(const char *command, int argc, char **argv,
                                             const OptionSpec &accepted, void (*print_help)(),
                                             int &exit_status) {
  auto options = Options::parse(command, argc, argv, accepted);
  wipe_passphrase_argument(argc, argv, accepted);
  exit_status = 0;
  if (!options) {
    exit_status = 2;
    return std::nullopt;
  }
  if (options->has("--help")) {
    print_help();
    return std::nullopt;
  }
  return options;
}

ossl::PkeyPtr read_private_key(const std::string &path, const char *passphrase,
                               package::Error &error) {
  const ossl::BioPtr file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    error = package::openssl_error("cannot open key file " + path);
    return nullptr;
  }
  // With the passphrase as user data and no callback, OpenSSL never prompts.
  ossl::PkeyPtr key(
      PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, const_cast<char *>(passphrase)));
  if (!key) {
    error =
        package::openssl_error("cannot open the private key in " + path + " with the passphrase");
  }
  return key;
}

std::optional<std::uint32_t> parse_number(const std::string &text, std::uint32_t max) {
  std::uint32_t value = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

}  // namespace t42::tool
