// Layout of an update package, shared by the reader and the writer.
// All integers are little-endian:
//   "T4V" | ver u8 | filesize i32 | offset u16 | len u16 | key block (len)
//   | session key (256) | iv (16) | AES-256-CBC payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace t42::package {

inline constexpr std::string_view kMagic = "T4V";
inline constexpr std::size_t kSessionKeySize = 256;  // RSA-2048 PKCS#1 v1.5 block
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kChunkSize = 1024 * 1024;  // streaming piece
inline constexpr std::size_t kMaxKeyBlock = UINT16_MAX;

}  // namespace t42::package
