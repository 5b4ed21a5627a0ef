// SHA-256 over data given in pieces, as the manifest records content and
// extended attributes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/ossl.h"

namespace t42::install {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(const void *data, std::size_t size);
  // The digest of everything given; the object starts again afterwards.
  Sha256Digest finish();

 private:
  ossl::MdCtxPtr context_;
};

// 64 lowercase hex digits.
std::string hex_of(const Sha256Digest &digest);

}  // namespace t42::install
