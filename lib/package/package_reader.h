// Reading an update package: one reader of its opening (header, key block,
// session key and IV) that reports every step to the caller, and the
// streaming decryption of the payload behind it into a sink. The reader
// prints nothing of its own; what a step looks like to a user is the
// caller's business (the unpacker's narration, t42tool inspect's summary),
// save the texts that name a failed step, kept beside the steps for both.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/ossl.h"
#include "package_format.h"
#include "support/error.h"

namespace t42::package {

// A package read front to back through a descriptor that the caller opened
// and owns.
class Source {
 public:
  explicit Source(int fd) : fd_(fd) {}
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;
  virtual ~Source() = default;

  // Reads exactly size bytes; false when the file ends first or a read fails
  // (read_failed() tells which).
  bool read_exactly(unsigned char *data, std::size_t size);
  // Reads up to size bytes, fewer only at the end of the file. The count
  // (0 at the end), or -1 when a read failed (errno tells why).
  long long read_piece(unsigned char *data, std::size_t size);

  [[nodiscard]] int fd() const { return fd_; }
  // How many bytes of the package have been read so far.
  [[nodiscard]] std::uint64_t consumed() const { return consumed_; }
  // Whether the last read ended in an error rather than at the end of the file.
  [[nodiscard]] bool read_failed() const { return read_failed_; }

 protected:
  // One read of up to size bytes, as read(2) answers: the count, 0 at the
  // end, or -1 with errno set (EINTR is retried). The descriptor's by
  // default; other sources (memory, injected faults) override it.
  virtual ssize_t read_some(unsigned char *data, std::size_t size);

 private:
  long long read_full(unsigned char *data, std::size_t size);

  int fd_;
  std::uint64_t consumed_ = 0;
  bool read_failed_ = false;
};

// A package held in memory (borrowed), for callers that have it as bytes.
class MemorySource : public Source {
 public:
  MemorySource(const unsigned char *data, std::size_t size)
      : Source(-1), data_(data), size_(size) {}

 protected:
  ssize_t read_some(unsigned char *data, std::size_t size) override;

 private:
  const unsigned char *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The steps of reading a package, in order.
enum class Step {
  kMagicBytes,  // fewer than 3 bytes, or not "T4V"
  kVer,         // missing
  kFilesize,    // missing
  kOffset,      // missing
  kLen,         // missing
  kKeyBlock,    // short, or len is 0
  kKey,         // the key block does not open with the passphrase
  kSessionKey,  // short
  kIv,          // short
  kEnvelope,    // the key cannot open the session key
  kPayload,     // a piece of the payload does not decrypt
  kFinalBlock,  // the last block does not decrypt (damaged, truncated, empty)
};

// What the programs call a step that failed: its name in t42tool inspect's
// JSON form, and the line with which the unpacker's narration reports it.
// Log readers match the lines as they are.
struct StepText {
  Step step;
  const char *name;
  const char *failure_line;
};

inline constexpr StepText kStepTexts[] = {
    {Step::kMagicBytes, "magic", "Error in magic"},
    {Step::kVer, "ver", "Error in ver"},
    {Step::kFilesize, "filesize", "Error in size"},
    {Step::kOffset, "offset", "Error in offset"},
    {Step::kLen, "len", "Error getting privkey"},
    {Step::kKeyBlock, "key_block", "Error getting privkey"},
    // Follows the lines that the key loader prints itself.
    {Step::kKey, "key", "Error loading private key"},
    {Step::kSessionKey, "session_key", "Error reading key"},
    {Step::kIv, "iv", "Error reading iv"},
    {Step::kEnvelope, "envelope", "EVP_OpenInit error"},
    {Step::kPayload, "payload", "Error in OpenUpdate"},
    {Step::kFinalBlock, "payload", "Error in OpenFinal"},
};

// kStepTexts holds every step, in the enum's order, so a step is its index.
constexpr bool step_texts_complete() {
  std::size_t index = 0;
  for (const StepText &text : kStepTexts) {
    if (static_cast<std::size_t>(text.step) != index++) return false;
  }
  return index == static_cast<std::size_t>(Step::kFinalBlock) + 1;
}
static_assert(step_texts_complete(), "kStepTexts: one entry for each Step, in order");

constexpr const StepText &step_text(Step step) {
  return kStepTexts[static_cast<std::size_t>(step)];
}

// What stops the reading of a package: the step, and whether a read failed
// there (code is the read's errno) or the package is short or wrong there
// (code EBADMSG). The message says which, for a person; where OpenSSL
// refused a step (kEnvelope, kPayload, kFinalBlock), its reasons are left
// in OpenSSL's error queue.
struct PackageError : Error {
  Step step;
  bool read_failed;
};

using MagicBytes = std::array<unsigned char, kMagicSize>;
using SessionKey = std::array<unsigned char, kSessionKeySize>;
using Iv = std::array<unsigned char, kIvSize>;

// What the reader finds, step by step, in the order of the package. A step
// that fails is not reported here: the reader throws a PackageError.
class OpeningReport {
 public:
  OpeningReport() = default;
  OpeningReport(const OpeningReport &) = delete;
  OpeningReport &operator=(const OpeningReport &) = delete;
  virtual ~OpeningReport() = default;

  // The first three bytes as read, before they are judged.
  virtual void magic(const MagicBytes &bytes) = 0;
  virtual void ver(std::uint8_t ver) = 0;
  virtual void filesize(std::int32_t filesize) = 0;
  virtual void offset(std::uint16_t offset) = 0;
  virtual void len(std::uint16_t len) = 0;
  // The key block opened as this private key (borrowed for the call).
  virtual void key(EVP_PKEY *key) = 0;
  virtual void session(const SessionKey &session_key, const Iv &iv) = 0;
};

// Opens a package's key block (size bytes of scrambled PEM text, size > 0)
// as its private key.
class KeyOpener {
 public:
  KeyOpener() = default;
  KeyOpener(const KeyOpener &) = delete;
  KeyOpener &operator=(const KeyOpener &) = delete;
  virtual ~KeyOpener() = default;

  // The key, or null when the block does not open.
  virtual ossl::PkeyPtr open(const unsigned char *block, std::size_t size) = 0;
};

// A key block (size bytes, size > 0) unscrambled to its PEM text, followed
// by a terminating zero.
std::vector<char> key_block_text(const unsigned char *block, std::size_t size);

// The package's own way: the block unscrambled to PEM text and opened with
// passphrase through the toolkit's load_privkey_mem (whose own messages for
// a key that does not open go to standard output and standard error).
class PassphraseKeyOpener final : public KeyOpener {
 public:
  explicit PassphraseKeyOpener(const char *passphrase) : passphrase_(passphrase) {}
  ossl::PkeyPtr open(const unsigned char *block, std::size_t size) override;

 private:
  const char *passphrase_;
};

// Reads the package's opening from source, opens the key block with opener
// and opens the envelope with AES-256-CBC. Returns the cipher context, ready
// to decrypt the payload that follows in source; throws a PackageError for
// the step that failed, after which nothing is read. The crypto library must
// be set up.
ossl::CipherCtxPtr open_package(Source &source, KeyOpener &opener, OpeningReport &report);
// The same with a PassphraseKeyOpener.
ossl::CipherCtxPtr open_package(Source &source, const char *passphrase, OpeningReport &report);

// Where the plain payload goes.
class PayloadSink {
 public:
  PayloadSink() = default;
  PayloadSink(const PayloadSink &) = delete;
  PayloadSink &operator=(const PayloadSink &) = delete;
  virtual ~PayloadSink() = default;

  // Takes the next size (> 0) plain bytes, or throws an Error, which stops
  // the stream.
  virtual void write(const unsigned char *data, std::size_t size) = 0;
};

// What happens while the payload streams.
class StreamReport {
 public:
  StreamReport() = default;
  StreamReport(const StreamReport &) = delete;
  StreamReport &operator=(const StreamReport &) = delete;
  virtual ~StreamReport() = default;

  // A piece of the package has been decrypted and its plain bytes taken by
  // the sink; source tells how far the package has been read.
  virtual void piece_done(const Source & /*source*/) {}
  // The final block decrypted into produced bytes, before they go to the sink.
  virtual void final_ok(int /*produced*/) {}
};

// Decrypts the rest of source, in pieces of piece_size (> 0) bytes of
// ciphertext, into sink. Returns when every piece and the final block
// decrypted and the sink took all of it; throws a PackageError (kPayload for
// a failed read too) or the sink's Error. Tests and fuzzers use small pieces,
// so that a few hundred bytes cross several of them.
void decrypt_payload(Source &source, EVP_CIPHER_CTX *ctx, PayloadSink &sink, StreamReport &report,
                     std::size_t piece_size = kChunkSize);

// Counts the plain bytes and keeps none.
class ByteCounter final : public PayloadSink {
 public:
  void write(const unsigned char * /*data*/, std::size_t size) override { count_ += size; }
  [[nodiscard]] std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

}  // namespace t42::package
