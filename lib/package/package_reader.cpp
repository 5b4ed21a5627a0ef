#include "package_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <t42/crypto.h>
#include "support/file_io.h"

namespace t42::package {

namespace {

template <std::size_t N>
bool read_field(Source &source, std::array<unsigned char, N> &bytes) {
  return source.read_exactly(bytes.data(), bytes.size());
}

// A read of the package failed at step, with errno.
[[noreturn]] void fail_reading(Step step) {
  const int code = errno;
  throw PackageError{
      {code, std::string("cannot read the package: ") + std::strerror(code)}, step, true};
}

// The package is short or wrong at step (why says how), unless the read
// there failed: that is told apart from a package that ends too soon.
[[noreturn]] void fail_opening(const Source &source, Step step, const char *why) {
  if (source.read_failed()) fail_reading(step);
  throw PackageError{{EBADMSG, why}, step, false};
}

// OpenSSL refused what the package holds at step. Its reasons stay queued
// for a caller that shows them (openssl_error.h); one that does not leaves
// the queue as OpenSSL left it.
[[noreturn]] void fail_decrypting(Step step, const char *what) {
  throw PackageError{{EBADMSG, what}, step, false};
}

template <std::size_t N>
std::uint32_t little_endian(const std::array<unsigned char, N> &bytes) {
  return load_le(bytes.data(), N);
}

}  // namespace

ssize_t Source::read_some(unsigned char *data, std::size_t size) { return ::read(fd_, data, size); }

// Reads until size bytes, the end of the file or a failure. The count, or -1
// after a failure.
long long Source::read_full(unsigned char *data, std::size_t size) {
  return read_all_with(
      [this](void *at, std::size_t count) {
        return read_some(static_cast<unsigned char *>(at), count);
      },
      data, size);
}

bool Source::read_exactly(unsigned char *data, std::size_t size) {
  const long long got = read_full(data, size);
  read_failed_ = got < 0;
  if (got > 0) consumed_ += static_cast<std::uint64_t>(got);
  return got == static_cast<long long>(size);
}

long long Source::read_piece(unsigned char *data, std::size_t size) {
  const long long got = read_full(data, size);
  read_failed_ = got < 0;
  if (got > 0) consumed_ += static_cast<std::uint64_t>(got);
  return got;
}

ssize_t MemorySource::read_some(unsigned char *data, std::size_t size) {
  const std::size_t n = std::min({size, size_ - at_, static_cast<std::size_t>(SSIZE_MAX)});
  if (n > 0) std::memcpy(data, data_ + at_, n);
  at_ += n;
  return static_cast<ssize_t>(n);
}

std::vector<char> key_block_text(const unsigned char *block, std::size_t size) {
  std::vector<char> pem_text(size + 1);
  bin2pem(block, static_cast<int>(size), pem_text.data());  // size is at most kMaxKeyBlock
  return pem_text;
}

ossl::PkeyPtr PassphraseKeyOpener::open(const unsigned char *block, std::size_t size) {
  const std::vector<char> pem_text = key_block_text(block, size);
  return ossl::PkeyPtr(load_privkey_mem(pem_text.data(), static_cast<int>(size), passphrase_));
}

ossl::CipherCtxPtr open_package(Source &source, const char *passphrase, OpeningReport &report) {
  PassphraseKeyOpener opener(passphrase);
  return open_package(source, opener, report);
}

ossl::CipherCtxPtr open_package(Source &source, KeyOpener &opener, OpeningReport &report) {
  const EVP_CIPHER *cipher = EVP_aes_256_cbc();

  MagicBytes magic{};
  if (!read_field(source, magic)) {
    fail_opening(source, Step::kMagicBytes, "too short for a package header (no magic)");
  }
  report.magic(magic);  // shown before it is judged
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin(), kMagic.end())) {
    fail_opening(source, Step::kMagicBytes, "not an update package (wrong magic)");
  }

  // ver, filesize and offset are reported only; nothing depends on them.
  std::array<unsigned char, kVerSize> ver{};
  if (!read_field(source, ver)) {
    fail_opening(source, Step::kVer, "too short for a package header (no ver field)");
  }
  report.ver(ver[0]);

  std::array<unsigned char, kFilesizeSize> filesize{};
  if (!read_field(source, filesize)) {
    fail_opening(source, Step::kFilesize, "too short for a package header (no filesize field)");
  }
  report.filesize(static_cast<std::int32_t>(little_endian(filesize)));

  std::array<unsigned char, kOffsetSize> offset{};
  if (!read_field(source, offset)) {
    fail_opening(source, Step::kOffset, "too short for a package header (no offset field)");
  }
  report.offset(static_cast<std::uint16_t>(little_endian(offset)));

  std::array<unsigned char, kLenSize> len_field{};
  if (!read_field(source, len_field)) {
    fail_opening(source, Step::kLen, "too short for a package header (no len field)");
  }
  const auto len = static_cast<std::uint16_t>(little_endian(len_field));
  report.len(len);

  // Not zero-filled: a len far beyond the file's end must not cost a memset.
  const auto key_block = std::make_unique_for_overwrite<unsigned char[]>(len);
  if (len == 0 || !source.read_exactly(key_block.get(), len)) {
    fail_opening(source, Step::kKeyBlock, "the key block is missing or short");
  }
  const ossl::PkeyPtr key = opener.open(key_block.get(), len);
  if (!key) {
    fail_opening(source, Step::kKey,
                 "cannot open the package key (wrong passphrase or damaged key block)");
  }
  report.key(key.get());

  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());

  SessionKey session_key{};
  if (!read_field(source, session_key)) {
    fail_opening(source, Step::kSessionKey, "the session key block is short");
  }
  // The IV length is AES-256-CBC's, which the layout fixes at 16.
  static_assert(kIvSize == 16);
  Iv iv{};
  if (static_cast<std::size_t>(EVP_CIPHER_iv_length(cipher)) != iv.size() ||
      !read_field(source, iv)) {
    fail_opening(source, Step::kIv, "the IV is short");
  }
  report.session(session_key, iv);

  if (!ctx || EVP_OpenInit(ctx.get(), cipher, session_key.data(),
                           static_cast<int>(session_key.size()), iv.data(), key.get()) != 1) {
    fail_decrypting(Step::kEnvelope, "cannot open the envelope with the package key");
  }
  return ctx;
}

void decrypt_payload(Source &source, EVP_CIPHER_CTX *ctx, PayloadSink &sink, StreamReport &report,
                     std::size_t piece_size) {
  // Left uninitialised: every byte used is written first. Decrypting one
  // full piece produces at most one block more than it consumed (the block
  // held back from the previous piece). A piece's count must fit an int.
  piece_size = std::clamp<std::size_t>(piece_size, 1, INT_MAX - kCipherBlockSize);
  const auto piece = std::make_unique_for_overwrite<unsigned char[]>(piece_size);
  const auto plain = std::make_unique_for_overwrite<unsigned char[]>(piece_size + kCipherBlockSize);
  int produced = 0;

  for (;;) {
    const long long got = source.read_piece(piece.get(), piece_size);
    if (got < 0) fail_reading(Step::kPayload);
    if (got == 0) break;
    if (EVP_DecryptUpdate(ctx, plain.get(), &produced, piece.get(), static_cast<int>(got)) != 1) {
      fail_decrypting(Step::kPayload, "the payload does not decrypt");
    }
    if (produced > 0) sink.write(plain.get(), static_cast<std::size_t>(produced));
    report.piece_done(source);
  }

  if (EVP_OpenFinal(ctx, plain.get(), &produced) != 1) {
    fail_decrypting(Step::kFinalBlock,
                    "the payload does not decrypt (damaged, truncated or empty)");
  }
  report.final_ok(produced);
  if (produced > 0) sink.write(plain.get(), static_cast<std::size_t>(produced));
}

}  // namespace t42::package
