/*
 * Builds an encrypted update package from a payload stream and an RSA key. The private key,
 * protected by the passphrase and scrambled, becomes the key block; a fresh session key is sealed
 * to the same key and encrypts the payload chunk by chunk. The header goes out first with a
 * filesize of zero, which is overwritten once the payload has been counted. The path-based form
 * runs this on a replacement file and commits it only after the stream has closed without error. A
 * passphrase can also be derived from a firmware image, as its MD5 in hex.
 */
#include "package_writer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <t42/crypto.h>
#include "package_format.h"
#include "support/replacement_file.h"
#include "support/resource.h"

namespace t42::package {

namespace {

constexpr int kPackageKeyBits = 2048;
// Sealing one full piece produces at most one block more than it consumed.
constexpr std::size_t kSealBufferSize = kChunkSize + kCipherBlockSize;

// The data is written as one item, so a partial write counts as a failure. Size 0 is answered
// first because fwrite returns 0 for it; it occurs when a payload under 16 bytes makes
// EVP_SealUpdate hold everything back.
bool write_bytes(std::FILE *out, const void *data, std::size_t size) {
  return size == 0 || std::fwrite(data, size, 1, out) == 1;
}

// The key's PEM text, encrypted with AES-256-CBC under passphrase, in the
// scrambled form the unpacker undoes with bin2pem.
std::vector<unsigned char> make_key_block(EVP_PKEY *key, std::string_view passphrase) {
  // OpenSSL takes the passphrase length as an int, so the cast below must not overflow.
  if (passphrase.size() > static_cast<std::size_t>(INT_MAX)) {
    fail(EINVAL, "the passphrase is too long");
  }
  const ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                               reinterpret_cast<const unsigned char *>(passphrase.data()),
                               static_cast<int>(passphrase.size()), nullptr, nullptr) != 1) {
    fail_openssl("cannot write the key as protected PEM text");
  }
  char *data = nullptr;
  // data points into memory that bio still owns, hence the copy into text.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) fail(EIO, "cannot write the key as protected PEM text");
  const std::string text(data, static_cast<std::size_t>(size));
  // The len field has 16 bits, so 65535 bytes is the limit. pem2bin is given no length, so a zero
  // inside the text could pass for its end.
  if (text.size() > kMaxKeyBlock || text.find('\0') != std::string::npos) {
    fail(EINVAL, "the key's PEM text does not fit a package key block");
  }

  std::vector<unsigned char> block(text.size());
  pem2bin(text.c_str(), block.data());
  // Only a line feed may scramble to 0; anything else would not come back.
  std::vector<char> restored(block.size() + 1);
  // Unscrambles the block as the reader does, so a key that would not survive fails before
  // write_package has put out a byte. restored has one byte more for the terminating zero, which
  // the comparison leaves out.
  bin2pem(block.data(), static_cast<int>(block.size()), restored.data());
  if (std::string_view(restored.data(), block.size()) != text) {
    fail(EINVAL, "the key's PEM text holds the scramble byte and cannot be stored");
  }
  return block;
}

}  // namespace

ossl::PkeyPtr generate_package_key() {
  ossl::PkeyPtr key(EVP_RSA_gen(kPackageKeyBits));
  if (!key) fail_openssl("cannot generate an RSA-2048 key");
  return key;
}

void check_package_key(EVP_PKEY *key) {
  if (key == nullptr) fail(EINVAL, "no key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char *type = EVP_PKEY_get0_type_name(key);
    fail(EINVAL, std::string("the package key must be an RSA key, not ") +
                     (type != nullptr ? type : "this type"));
  }
  // The layout gives the sealed session key a fixed 256 bytes, which is the size of an RSA block
  // for 2048 bits.
  if (const int bits = EVP_PKEY_get_bits(key); bits != kPackageKeyBits) {
    fail(EINVAL, "the package key must have 2048 bits, not " + std::to_string(bits));
  }
}

void firmware_passphrase(const std::string &image_path, t42::SecretString &passphrase) {
  const FilePtr image(std::fopen(image_path.c_str(), "rbe"));
  if (!image) fail_errno("cannot open firmware image " + image_path);

  const ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    fail_openssl("MD5 is not available");
  }
  std::vector<unsigned char> buffer(kChunkSize);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), image.get());
    // Checked before got, since fread returns a short count both at the end of the file and on an
    // error.
    if (std::ferror(image.get())) fail_errno("cannot read firmware image " + image_path);
    if (got == 0) break;
    if (EVP_DigestUpdate(md.get(), buffer.data(), got) != 1) fail_openssl("MD5 failed");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &digest_size) != 1) {
    fail_openssl("MD5 failed");
  }

  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, std::size_t{2} * EVP_MAX_MD_SIZE> text{};
  // High half first: the byte 0x3f becomes the characters 3 and f. MD5 gives 16 bytes, so 32
  // characters are used, with no terminating zero counted.
  for (std::size_t i = 0; i < digest_size; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  passphrase.assign(std::string_view(text.data(), 2 * std::size_t{digest_size}));
  // A plain memset of arrays about to go out of scope could be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(digest.data(), digest.size());
}

// Reads payload from its current position to its end. out must be seekable and start at offset 0,
// because filesize is patched at an absolute position. Neither stream is closed here, and a
// failure leaves a partial package in out.
void write_package(std::FILE *payload, std::FILE *out, const PackageSettings &settings) {
  check_package_key(settings.key);
  if (settings.passphrase.empty()) fail(EINVAL, "the passphrase must not be empty");
  const std::vector<unsigned char> key_block = make_key_block(settings.key, settings.passphrase);

  // The session key exists only inside the cipher context, which OpenSSL
  // wipes when it is freed.
  const EVP_CIPHER *cipher = EVP_aes_256_cbc();
  const ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::array<unsigned char, kSessionKeySize> session_key{};
  std::array<unsigned char, kIvSize> iv{};
  std::array<unsigned char *, 1> sealed_keys{session_key.data()};
  std::array<EVP_PKEY *, 1> public_keys{settings.key};
  int sealed_key_size = 0;
  // EVP_SealInit draws the session key and the IV at random and returns the number of keys sealed,
  // here 1. It writes as many bytes as the RSA key is long into session_key, which
  // check_package_key has made sure is 256.
  if (static_cast<std::size_t>(EVP_CIPHER_iv_length(cipher)) != iv.size() || !ctx ||
      EVP_SealInit(ctx.get(), cipher, sealed_keys.data(), &sealed_key_size, iv.data(),
                   public_keys.data(), 1) != 1 ||
      static_cast<std::size_t>(sealed_key_size) != session_key.size()) {
    fail_openssl("cannot seal a session key to the package key");
  }

  // The fixed parts take 12 + 256 + 16 = 284 bytes, so a key block of 1800 puts the payload at
  // 2084. Above 65251 the sum no longer fits 16 bits and the default is 0; the reader finds the
  // payload through len instead.
  const std::size_t at = payload_offset(key_block.size());
  const std::uint16_t offset =
      settings.offset.value_or(at <= UINT16_MAX ? static_cast<std::uint16_t>(at) : 0);
  std::array<unsigned char, kHeaderSize> header{};
  kMagic.copy(reinterpret_cast<char *>(header.data()), kMagicSize);
  header[kVerAt] = settings.ver;
  // filesize is filled in once the payload has been read to its end.
  store_le(offset, &header[kOffsetAt], kOffsetSize);
  // The cast and the two-byte field lose nothing, since make_key_block refuses more than
  // kMaxKeyBlock.
  store_le(static_cast<std::uint32_t>(key_block.size()), &header[kLenAt], kLenSize);
  if (!write_bytes(out, header.data(), header.size()) ||
      !write_bytes(out, key_block.data(), key_block.size()) ||
      !write_bytes(out, session_key.data(), session_key.size()) ||
      !write_bytes(out, iv.data(), iv.size())) {
    fail_errno("cannot write the package");
  }

  std::vector<unsigned char> plain(kChunkSize);
  std::vector<unsigned char> sealed(kSealBufferSize);
  std::uint64_t payload_size = 0;
  int produced = 0;
  for (;;) {
    const std::size_t got = std::fread(plain.data(), 1, plain.size(), payload);
    if (std::ferror(payload)) fail_errno("cannot read the payload");
    if (got == 0) break;
    payload_size += got;
    if (EVP_SealUpdate(ctx.get(), sealed.data(), &produced, plain.data(), static_cast<int>(got)) !=
        1) {
      fail_openssl("cannot encrypt the payload");
    }
    if (!write_bytes(out, sealed.data(), static_cast<std::size_t>(produced))) {
      fail_errno("cannot write the package");
    }
  }
  // Padding adds 1 to 16 bytes, so a payload of 32 bytes takes 48 and an empty one 16.
  if (EVP_SealFinal(ctx.get(), sealed.data(), &produced) != 1) {
    fail_openssl("cannot encrypt the payload");
  }
  if (!write_bytes(out, sealed.data(), static_cast<std::size_t>(produced))) {
    fail_errno("cannot write the package");
  }

  // The field holds the low 32 bits of the size, read as signed.
  std::array<unsigned char, kFilesizeSize> filesize{};
  // A payload of 3 GiB reads back as -1073741824, and one of exactly 4 GiB as 0.
  store_le(static_cast<std::uint32_t>(payload_size & UINT32_MAX), filesize.data(), filesize.size());
  // Overwrites the four zero bytes at offset 4, then leaves the stream at its end again.
  if (::fseeko(out, static_cast<off_t>(kFilesizeAt), SEEK_SET) != 0 ||
      !write_bytes(out, filesize.data(), filesize.size()) || ::fseeko(out, 0, SEEK_END) != 0) {
    fail_errno("cannot write the package");
  }
}

void write_package_file(const std::string &payload_path, const std::string &out_path,
                        const PackageSettings &settings) {
  const FilePtr payload(std::fopen(payload_path.c_str(), "rbe"));
  if (!payload) fail_errno("cannot open payload " + payload_path);

  // out_path holds what it held before, or the whole package: never a part
  // of one, even when pack is killed.
  ReplacementFile package =
      ReplacementFile::at(AT_FDCWD, out_path, {.flags = ReplacementFile::kSyncFile});
  if (!package) fail_errno("cannot create a file beside " + out_path);
  // Closing the stream closes its descriptor, so it gets a duplicate and package keeps its own for
  // the commit.
  UniqueFd stream_fd(::fcntl(package.fd(), F_DUPFD_CLOEXEC, 0));
  FilePtr out(stream_fd ? ::fdopen(stream_fd.get(), "wb") : nullptr);
  if (!out) fail_errno("cannot write " + out_path);
  // The stream owns the descriptor from here on; without the release it would be closed twice. Had
  // fdopen failed, stream_fd would still close it.
  stream_fd.release();

  write_package(payload.get(), out.get(), settings);
  // Buffered bytes may reach the file only now, so a full disk can first show here. This has to
  // succeed before the commit puts the file in place.
  if (!close_file(out)) fail_errno("cannot write " + out_path);
  if (package.commit() != ReplacementFile::Step::kNone) fail_errno("cannot write " + out_path);
}

}  // namespace t42::package
