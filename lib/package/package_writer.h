// Writes update packages in the layout of package_format.h, and the few
// helpers a writer needs: the firmware-derived passphrase and the checks on
// the package key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "openssl_error.h"
#include "support/error.h"
#include "support/secret_string.h"

namespace t42::package {

struct PackageSettings {
  EVP_PKEY *key = nullptr;      // RSA-2048 key pair; borrowed
  std::string_view passphrase;  // protects the key's PEM text inside the package
  std::uint8_t ver = 1;
  // nullopt: the payload's byte offset within the package, or 0 when that
  // does not fit 16 bits. The unpacker only reports the field.
  std::optional<std::uint16_t> offset;
};

// Each function below throws an Error (error.h) that says what failed and
// why.

// A fresh RSA-2048 key pair.
ossl::PkeyPtr generate_package_key();

// Refuses (EINVAL) a key that cannot carry a package: only RSA with 2048
// bits can (the session key block is fixed at 256 bytes).
void check_package_key(EVP_PKEY *key);

// The lower-case hex MD5 of a file, as md5sum prints it: the passphrase the
// unit derives from its firmware image.
void firmware_passphrase(const std::string &image_path, t42::SecretString &passphrase);

// Streams payload into out as a whole package. out must be seekable: the
// filesize field is filled in once the payload has been read to its end.
void write_package(std::FILE *payload, std::FILE *out, const PackageSettings &settings);

// As above between files. The package is written to an unnamed file beside
// out_path (support/replacement_file.h), synced, and renamed into place only when
// complete, so neither a failure nor a kill leaves a partial package under
// out_path.
void write_package_file(const std::string &payload_path, const std::string &out_path,
                        const PackageSettings &settings);

}  // namespace t42::package
