// The reader of a package's opening (header, key block bounds, session key
// and IV) on arbitrary bytes in memory, checked against the layout read by
// hand. The key opening is injected: a block opens when it unscrambles to
// text that begins "-----BEGIN", as a 512-bit key made once. That key cannot
// open a 256-byte session key block, so the envelope is tried and fails
// cheaply on every input that gets that far; opening keys and envelopes for
// real is fuzz_package's and fuzz_privkey's work.
#include <openssl/rsa.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <t42/crypto.h>
#include "crypto/ossl.h"
#include "fuzz_support.h"
#include "package/package_reader.h"

namespace {

namespace pkg = t42::package;

EVP_PKEY *g_key = nullptr;  // made once, kept for the process
// "-----BEGIN" in the key block's scrambled form.
std::array<unsigned char, 10> g_begin{};

class InjectedKeyOpener final : public pkg::KeyOpener {
 public:
  t42::ossl::PkeyPtr open(const unsigned char *block, std::size_t size) override {
    // The package's own unscrambling, into a buffer kept across inputs.
    text_.resize(size + 1);
    bin2pem(block, static_cast<int>(size), text_.data());
    constexpr std::string_view kBegin = "-----BEGIN";
    if (size < kBegin.size() || std::string_view(text_.data(), kBegin.size()) != kBegin) {
      return nullptr;
    }
    EVP_PKEY_up_ref(g_key);
    return t42::ossl::PkeyPtr(g_key);
  }

 private:
  std::vector<char> text_;
};

// Each step as reported, for comparison with the bytes.
class Recorder final : public pkg::OpeningReport {
 public:
  void magic(const pkg::MagicBytes &bytes) override { magic_ = bytes; }
  void ver(std::uint8_t ver) override { ver_ = ver; }
  void filesize(std::int32_t filesize) override { filesize_ = filesize; }
  void offset(std::uint16_t offset) override { offset_ = offset; }
  void len(std::uint16_t len) override { len_ = len; }
  void key(EVP_PKEY *key) override { key_ = key != nullptr; }
  void session(const pkg::SessionKey &session_key, const pkg::Iv &iv) override {
    session_key_ = session_key;
    iv_ = iv;
  }

  std::optional<pkg::MagicBytes> magic_;
  std::optional<std::uint8_t> ver_;
  std::optional<std::int32_t> filesize_;
  std::optional<std::uint16_t> offset_;
  std::optional<std::uint16_t> len_;
  bool key_ = false;
  std::optional<pkg::SessionKey> session_key_;
  std::optional<pkg::Iv> iv_;
};

void expect(bool condition, const char *what) {
  if (!condition) t42::fuzz::fail(what);
}

// Two bytes, little-endian.
std::uint32_t le(const std::uint8_t *bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8U);
}

template <typename Array>
bool same_bytes(const Array &bytes, const std::uint8_t *data) {
  return std::memcmp(bytes.data(), data, bytes.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  openssl_init();
  g_key = EVP_RSA_gen(512);
  if (g_key == nullptr) t42::fuzz::fail("cannot make the fixed key");
  if (pem2bin("-----BEGIN", g_begin.data()) != static_cast<int>(g_begin.size())) {
    t42::fuzz::fail("pem2bin");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static InjectedKeyOpener opener;
  pkg::MemorySource source(data, size);
  Recorder seen;
  // The 512-bit key never opens the envelope, so every input fails at some
  // step, and the step follows from the bytes alone.
  std::optional<pkg::Step> failed;
  try {
    pkg::open_package(source, opener, seen);
  } catch (const pkg::PackageError &error) {
    expect(!error.read_failed, "a read from memory failed");
    failed = error.step;
  }
  expect(failed.has_value(), "opening without a step that failed");
  const pkg::Step step = *failed;
  using pkg::Step;

  expect(seen.magic_.has_value() == (size >= pkg::kMagicSize), "magic reported iff present");
  const bool magic_ok = size >= pkg::kMagicSize && std::memcmp(data, "T4V", 3) == 0;
  if (seen.magic_) expect(same_bytes(*seen.magic_, data), "magic bytes as read");
  if (!magic_ok) {
    expect(step == Step::kMagicBytes && !seen.ver_, "a bad magic stops the reader");
    return 0;
  }
  // Each header field is reported iff its bytes are there.
  expect(seen.ver_.has_value() == (size >= pkg::kFilesizeAt), "ver reported iff present");
  expect(seen.filesize_.has_value() == (size >= pkg::kOffsetAt), "filesize reported iff present");
  expect(seen.offset_.has_value() == (size >= pkg::kLenAt), "offset reported iff present");
  expect(seen.len_.has_value() == (size >= pkg::kHeaderSize), "len reported iff present");
  if (seen.ver_) expect(*seen.ver_ == data[pkg::kVerAt], "ver");
  if (seen.filesize_) {
    const std::uint32_t raw = le(data + 4) | (le(data + 6) << 16U);
    expect(*seen.filesize_ == static_cast<std::int32_t>(raw), "filesize, little-endian, signed");
  }
  if (seen.offset_) expect(*seen.offset_ == le(data + 8), "offset, little-endian");
  if (!seen.len_) {
    expect(step == Step::kVer || step == Step::kFilesize || step == Step::kOffset ||
               step == Step::kLen,
           "a short header fails in the header");
    return 0;
  }
  const std::size_t len = le(data + 10);
  expect(*seen.len_ == len, "len, little-endian");

  // The key block: present and not empty, else nothing after it is read.
  if (len == 0 || size < pkg::kHeaderSize + len) {
    expect(step == Step::kKeyBlock && !seen.key_, "key block bounds");
    return 0;
  }
  const bool opens = len >= g_begin.size() &&
                     std::memcmp(data + pkg::kHeaderSize, g_begin.data(), g_begin.size()) == 0;
  expect(seen.key_ == opens, "the key opens iff its block is \"-----BEGIN\" scrambled");
  if (!opens) {
    expect(step == Step::kKey, "a key block that does not open fails at the key");
    return 0;
  }

  const std::size_t session_at = pkg::session_key_offset(len);
  const std::size_t iv_at = pkg::iv_offset(len);
  expect(seen.session_key_.has_value() == (size >= pkg::payload_offset(len)),
         "session key and IV reported iff both present");
  if (!seen.session_key_) {
    expect(step == (size < iv_at ? Step::kSessionKey : Step::kIv), "session key and IV bounds");
    return 0;
  }
  expect(same_bytes(*seen.session_key_, data + session_at), "session key bytes");
  expect(same_bytes(*seen.iv_, data + iv_at), "IV bytes");
  expect(step == Step::kEnvelope, "the envelope is the last step");
  expect(source.consumed() == pkg::payload_offset(len), "nothing of the payload read");
  return 0;
}
