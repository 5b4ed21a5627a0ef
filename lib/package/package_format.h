// Layout of an update package, shared by the reader and the writer.
// All integers are little-endian:
//   "T4V" | ver u8 | filesize i32 | offset u16 | len u16 | key block (len)
//   | session key (256) | iv (16) | AES-256-CBC payload
// The key block is the passphrase-protected PEM text of the package's RSA-2048
// private key in scrambled form; the session key block and the IV are what
// OpenSSL's envelope sealing produces for that key's public half.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace t42::package {

inline constexpr std::string_view kMagic = "T4V";
inline constexpr std::size_t kMagicSize = 3;
inline constexpr std::size_t kVerSize = 1;
inline constexpr std::size_t kFilesizeSize = 4;
inline constexpr std::size_t kOffsetSize = 2;
inline constexpr std::size_t kLenSize = 2;
// Where the header fields start within the package.
inline constexpr std::size_t kVerAt = kMagicSize;
inline constexpr std::size_t kFilesizeAt = kVerAt + kVerSize;
inline constexpr std::size_t kOffsetAt = kFilesizeAt + kFilesizeSize;
inline constexpr std::size_t kLenAt = kOffsetAt + kOffsetSize;
inline constexpr std::size_t kHeaderSize = kLenAt + kLenSize;  // the key block follows

inline constexpr std::size_t kSessionKeySize = 256;  // RSA-2048 PKCS#1 v1.5 block
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kChunkSize = std::size_t{1024} * 1024;  // streaming piece
inline constexpr std::size_t kCipherBlockSize = 16;                  // AES
inline constexpr std::size_t kMaxKeyBlock = UINT16_MAX;

// Where the blocks after the key block start, for a key block of
// key_block_size bytes.
constexpr std::size_t session_key_offset(std::size_t key_block_size) {
  return kHeaderSize + key_block_size;
}
constexpr std::size_t iv_offset(std::size_t key_block_size) {
  return session_key_offset(key_block_size) + kSessionKeySize;
}
constexpr std::size_t payload_offset(std::size_t key_block_size) {
  return iv_offset(key_block_size) + kIvSize;
}

// Little-endian field codecs; the package never depends on the host's order.
constexpr std::uint32_t load_le(const unsigned char *bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

constexpr void store_le(std::uint32_t value, unsigned char *bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(value & 0xFFU);
    value >>= 8;
  }
}

}  // namespace t42::package
