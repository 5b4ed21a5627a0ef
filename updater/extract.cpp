// Turns an update package into the plain payload archive, narrating every
// step on standard output so that the log of a run shows how far it got.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "ossl.h"
#include "package_format.h"
#include "resource.h"
#include "updater.h"

namespace {

namespace pkg = t42::package;

// Decrypting one full read buffer produces at most one block more than it
// consumed (the block held back from the previous piece).
constexpr std::size_t kWriteBufferSize = pkg::kChunkSize + pkg::kCipherBlockSize;

constexpr int kFailedEarly = -1;
constexpr int kFailedDecrypting = 0;
constexpr int kSucceeded = 1;

// The payload path lies in a world-writable folder and the program runs as
// root: never follow a link planted there. Otherwise as fopen(path, "w").
t42::FilePtr open_output(const char *path) {
  t42::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  t42::FilePtr file(::fdopen(fd.get(), "w"));
  if (file) fd.release();
  return file;
}

template <std::size_t N>
bool read_exactly(std::FILE *in, std::array<unsigned char, N> &bytes) {
  return std::fread(bytes.data(), N, 1, in) == 1;
}

template <std::size_t N>
std::uint32_t little_endian(const std::array<unsigned char, N> &bytes) {
  return pkg::load_le(bytes.data(), N);
}

template <std::size_t N>
void print_hex(const char *label, const std::array<unsigned char, N> &bytes) {
  std::fputs(label, stdout);
  for (const unsigned char byte : bytes) std::printf("%02X", byte);
  std::putchar('\n');
}

bool write_all(std::FILE *out, const unsigned char *data, int size) {
  if (size <= 0) return true;
  if (std::fwrite(data, static_cast<std::size_t>(size), 1, out) == 1) return true;
  std::perror("write error");
  return false;
}

// Decrypts the rest of the package into out; the envelope is open. Returns
// whether every piece decrypted and reached the output.
bool stream_payload(std::FILE *in, std::FILE *out, EVP_CIPHER_CTX *ctx) {
  std::vector<unsigned char> read_buffer(pkg::kChunkSize);
  std::vector<unsigned char> write_buffer(kWriteBufferSize);
  int produced = 0;

  for (;;) {
    const std::size_t got = std::fread(read_buffer.data(), 1, read_buffer.size(), in);
    if (std::ferror(in)) {
      std::perror("read error");
      return false;
    }
    if (got == 0) break;
    if (EVP_DecryptUpdate(ctx, write_buffer.data(), &produced, read_buffer.data(),
                          static_cast<int>(got)) != 1) {
      std::puts("Error in OpenUpdate");
      return false;
    }
    if (!write_all(out, write_buffer.data(), produced)) return false;
  }

  if (EVP_OpenFinal(ctx, write_buffer.data(), &produced) != 1) {
    std::puts("Error in OpenFinal");
    return false;
  }
  std::printf("EVP_OpenFinal OK with %d bytes\n", produced);
  return write_all(out, write_buffer.data(), produced);
}

}  // namespace

int extract_update_file(const char *in_path, const char *out_path, const char *passphrase) {
  const EVP_CIPHER *cipher = EVP_aes_256_cbc();

  t42::FilePtr in(std::fopen(in_path, "re"));
  if (!in) {
    std::puts("Error opening input file");
    return kFailedEarly;
  }
  // Created before the header is judged: an early failure leaves it empty.
  t42::FilePtr out = open_output(out_path);
  if (!out) {
    std::puts("Error opening ouput file");
    return kFailedEarly;
  }

  std::array<unsigned char, pkg::kMagicSize> magic{};
  if (!read_exactly(in.get(), magic)) {
    std::puts("Error in magic");
    return kFailedEarly;
  }
  std::array<char, pkg::kMagicSize + 1> magic_text{};
  for (std::size_t i = 0; i < magic.size(); ++i) magic_text[i] = static_cast<char>(magic[i]);
  std::printf("Found magic %s\n", magic_text.data());  // shown before it is judged
  if (std::string_view(magic_text.data(), magic.size()) != pkg::kMagic) {
    std::puts("Error in magic");
    return kFailedEarly;
  }

  // ver, filesize and offset are reported only; nothing depends on them.
  std::array<unsigned char, pkg::kVerSize> ver{};
  if (!read_exactly(in.get(), ver)) {
    std::puts("Error in ver");
    return kFailedEarly;
  }
  std::printf("Found ver %d\n", static_cast<int>(ver[0]));

  std::array<unsigned char, pkg::kFilesizeSize> filesize{};
  if (!read_exactly(in.get(), filesize)) {
    std::puts("Error in size");
    return kFailedEarly;
  }
  std::printf("Filesize %d\n",
              static_cast<int>(static_cast<std::int32_t>(little_endian(filesize))));

  std::array<unsigned char, pkg::kOffsetSize> offset{};
  if (!read_exactly(in.get(), offset)) {
    std::puts("Error in offset");
    return kFailedEarly;
  }
  std::printf("Offset %d\n", static_cast<int>(little_endian(offset)));

  std::array<unsigned char, pkg::kLenSize> len_field{};
  if (!read_exactly(in.get(), len_field)) {
    std::puts("Error getting privkey");
    return kFailedEarly;
  }
  const auto len = static_cast<int>(little_endian(len_field));
  std::printf("len %d\n", len);

  std::vector<unsigned char> key_block(static_cast<std::size_t>(len));
  if (len == 0 || std::fread(key_block.data(), key_block.size(), 1, in.get()) != 1) {
    std::puts("Error getting privkey");
    return kFailedEarly;
  }
  std::vector<char> pem_text(key_block.size() + 1);
  bin2pem(key_block.data(), len, pem_text.data());

  const t42::ossl::PkeyPtr key(load_privkey_mem(pem_text.data(), len, passphrase));
  if (!key) {
    std::puts("Error loading private key");
    return kFailedEarly;
  }
  std::puts("Private key loaded OK");

  const t42::ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());

  std::array<unsigned char, pkg::kSessionKeySize> session_key{};
  if (!read_exactly(in.get(), session_key)) {
    std::puts("Error reading key");
    return kFailedEarly;
  }
  // The IV length is AES-256-CBC's, which the package layout fixes at 16.
  static_assert(pkg::kIvSize == 16);
  std::array<unsigned char, pkg::kIvSize> iv{};
  if (static_cast<std::size_t>(EVP_CIPHER_iv_length(cipher)) != iv.size() ||
      !read_exactly(in.get(), iv)) {
    std::puts("Error reading iv");
    return kFailedEarly;
  }
  print_hex("iv: ", iv);
  print_hex("key: ", session_key);

  if (!ctx || EVP_OpenInit(ctx.get(), cipher, session_key.data(),
                           static_cast<int>(session_key.size()), iv.data(), key.get()) != 1) {
    std::puts("EVP_OpenInit error");
    return kFailedEarly;
  }

  bool complete = stream_payload(in.get(), out.get(), ctx.get());
  in.reset();
  // Buffered data reaches the file only at close, so the close can fail too.
  if (!t42::close_file(out) && complete) {
    std::perror("write error");
    complete = false;
  }
  if (!complete) ::unlink(out_path);
  return complete ? kSucceeded : kFailedDecrypting;
}
