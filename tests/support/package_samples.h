// The tests' one helper for packages: written by the package writer, taken
// apart by the layout of package_format.h, and the narration the unpacker
// gives for them.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "package/package_format.h"
#include "package/package_writer.h"
#include "test_support.h"

namespace t42::test {

// The package written for payload, sealed to key under passphrase.
inline Bytes make_package(const Bytes &payload, const std::string &passphrase,
                          EVP_PKEY *key = test_key(0)) {
  const ScratchDir dir;
  write_file(dir.file("payload"), payload);
  package::PackageSettings settings;
  settings.key = key;
  settings.passphrase = passphrase;
  package::write_package_file(dir.file("payload"), dir.file("package"), settings);
  return read_file(dir.file("package"));
}

// Where the parts of a package lie.
struct PackageLayout {
  explicit PackageLayout(const Bytes &package)
      : len(package::load_le(&package.at(package::kLenAt), package::kLenSize)),
        session_key_at(package::session_key_offset(len)),
        iv_at(package::iv_offset(len)),
        payload_at(package::payload_offset(len)) {}
  std::size_t len;
  std::size_t session_key_at;
  std::size_t iv_at;
  std::size_t payload_at;
};

inline Bytes slice(const Bytes &data, std::size_t at, std::size_t size) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + size));
}

inline std::string upper_hex(const Bytes &data) {
  std::string text = hex(data);
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The unpacker's lines for the header, as the package's own fields give them.
inline std::string header_lines(const Bytes &package) {
  const PackageLayout layout(package);
  const auto filesize = static_cast<std::int32_t>(
      package::load_le(&package.at(package::kFilesizeAt), package::kFilesizeSize));
  return "Found magic T4V\nFound ver " + std::to_string(package.at(package::kVerAt)) +
         "\nFilesize " + std::to_string(filesize) + "\nOffset " +
         std::to_string(package::load_le(&package.at(package::kOffsetAt), package::kOffsetSize)) +
         "\nlen " + std::to_string(layout.len) + "\n";
}

// Header, key and envelope lines: all a package prints before its payload.
inline std::string opening_lines(const Bytes &package) {
  const PackageLayout layout(package);
  return header_lines(package) +
         "Private key loaded OK\niv: " + upper_hex(slice(package, layout.iv_at, package::kIvSize)) +
         "\nkey: " + upper_hex(slice(package, layout.session_key_at, package::kSessionKeySize)) +
         "\n";
}

// The whole narration of a successful extraction of a payload of that size.
inline std::string success_lines(const Bytes &package, std::size_t payload_size) {
  return opening_lines(package) + "EVP_OpenFinal OK with " + std::to_string(payload_size % 16) +
         " bytes\n";
}

}  // namespace t42::test
