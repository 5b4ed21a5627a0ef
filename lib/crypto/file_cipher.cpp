// Whole-file AES-256-CBC: the file is one CBC stream under a zero IV with the
// library's PKCS#7 padding, and nothing but the cipher text is written.
// Both directions stream through two fixed heap buffers, so memory use does
// not depend on the file's size.
#include <cstddef>
#include <cstdio>
#include <memory>

#include <t42/crypto.h>
#include "ossl.h"
#include "support/c_boundary.h"
#include "support/resource.h"

namespace {

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kEncryptChunk = std::size_t{1} << 20;
// Decryption reads one block more, so that a chunk of whole blocks still
// leaves the update step its held-back last block plus a full megabyte.
constexpr std::size_t kDecryptChunk = kEncryptChunk + kAesBlock;

enum class Direction { kEncrypt, kDecrypt };

struct Steps {
  int (*init)(EVP_CIPHER_CTX *, const EVP_CIPHER *, const unsigned char *, const unsigned char *);
  int (*update)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int);
  int (*final)(EVP_CIPHER_CTX *, unsigned char *, int *);
  std::size_t chunk;
  const char *update_error;
};

constexpr Steps kEncryptSteps{EVP_EncryptInit, EVP_EncryptUpdate, EVP_EncryptFinal, kEncryptChunk,
                              "error in encrypt update"};
constexpr Steps kDecryptSteps{EVP_DecryptInit, EVP_DecryptUpdate, EVP_DecryptFinal, kDecryptChunk,
                              "error in decrypt update"};

bool write_all(const unsigned char *data, int size, std::FILE *out) noexcept {
  const auto wanted = static_cast<std::size_t>(size);
  if (std::fwrite(data, 1, wanted, out) == wanted) return true;
  std::perror("write error");
  return false;
}

// 1 when the whole file went through, 0 when a read, cipher step, write or
// the close of the output failed, -1 when a file could not be opened. The
// buffers are allocated before either file is opened, so a failed allocation
// (std::bad_alloc, for the caller to turn into 0) touches no file.
int run_cipher(Direction direction, const unsigned char *key, const char *in_path,
               const char *out_path) {
  const Steps &steps = direction == Direction::kEncrypt ? kEncryptSteps : kDecryptSteps;

  // A failed init leaves a context whose update step fails, which ends the
  // run below with the update message.
  constexpr unsigned char kZeroIv[kAesBlock] = {};
  const t42::ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  steps.init(ctx.get(), EVP_aes_256_cbc(), key, kZeroIv);

  // One update writes at most its input plus one block.
  const auto in_buf = std::make_unique_for_overwrite<unsigned char[]>(steps.chunk);
  const auto out_buf = std::make_unique_for_overwrite<unsigned char[]>(steps.chunk + kAesBlock);

  t42::FilePtr in(std::fopen(in_path, "rb"));
  if (!in) {
    std::fprintf(stderr, "No puedo abrir el fichero %s\n", in_path);
    return -1;
  }
  t42::FilePtr out(std::fopen(out_path, "w+"));
  if (!out) {
    std::fprintf(stderr, "No puedo abrir el fichero %s\n", out_path);
    return -1;
  }

  bool ok = true;        // clears on a failure that stops the stream
  bool damaged = false;  // a write failed but encryption went on
  int produced = 0;
  for (;;) {
    const std::size_t got = std::fread(in_buf.get(), 1, steps.chunk, in.get());
    if (got == 0) {
      if (std::ferror(in.get()) != 0) {
        std::perror("read error");
        ok = false;
      }
      break;
    }
    const int updated =
        steps.update(ctx.get(), out_buf.get(), &produced, in_buf.get(), static_cast<int>(got));
    if (updated == 0) {
      std::puts(steps.update_error);
      ok = false;
      break;
    }
    if (!write_all(out_buf.get(), produced, out.get())) {
      if (direction == Direction::kDecrypt) {
        ok = false;
        break;
      }
      damaged = true;
    }
  }

  if (ok) {
    produced = 0;
    if (steps.final(ctx.get(), out_buf.get(), &produced) != 1) {
      ok = false;
      if (direction == Direction::kEncrypt) {
        std::puts("error in encrypt final");
      } else {
        std::printf("error in decrypt final: %d\n", produced);
      }
    } else if (!write_all(out_buf.get(), produced, out.get())) {
      damaged = true;
    }
  }

  in.reset();
  // Buffered output reaches the file only when the stream is flushed, so the
  // close can fail too; it is reported like any write that fails, unless a
  // failure has been reported already.
  if (!t42::close_file(out)) {
    if (ok && !damaged) std::perror("write error");
    return 0;
  }
  return ok && !damaged ? 1 : 0;
}

}  // namespace

extern "C" int encrypt_file(const unsigned char *key, const char *in_path, const char *out_path) {
  return t42::c_boundary(0,
                         [&] { return run_cipher(Direction::kEncrypt, key, in_path, out_path); });
}

extern "C" int decrypt_file(const unsigned char *key, const char *in_path, const char *out_path) {
  return t42::c_boundary(0,
                         [&] { return run_cipher(Direction::kDecrypt, key, in_path, out_path); });
}
