// The payload stream (decrypt_payload) with a fixed AES key and IV, small
// pieces, and faults injected into the reads and the sink, checked against a
// one-shot decryption of the same bytes.
//
// Input: four control bytes, then the body.
//   [0] bit 0: the body is plain text, encrypted here first (so that the
//       stream must succeed); else the body is the ciphertext as it stands
//   [1] piece size - 1 (1 to 256 bytes)
//   [2] low 4 bits: the sink refuses its Nth write (0: never)
//   [3] low 3 bits: how many of the body's first bytes are the read
//       schedule, taken in turn by every read: 0 fails with EIO, 1 is
//       interrupted (EINTR, once in a row), any other value caps the read
//       at that many bytes
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/ossl.h"
#include "fuzz_support.h"
#include "package/package_reader.h"

namespace {

namespace pkg = t42::package;

constexpr std::array<unsigned char, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr std::array<unsigned char, 16> kIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr std::size_t kControlSize = 4;

void expect(bool condition, const char *what) {
  if (!condition) t42::fuzz::fail(what);
}

// The body in memory, read as the schedule says.
class FaultySource final : public pkg::MemorySource {
 public:
  FaultySource(const unsigned char *data, std::size_t size, const unsigned char *schedule,
               std::size_t schedule_size)
      : MemorySource(data, size), schedule_(schedule), schedule_size_(schedule_size) {}

  bool failed() const { return failed_; }

 protected:
  ssize_t read_some(unsigned char *data, std::size_t size) override {
    if (schedule_size_ > 0) {
      const unsigned char step = schedule_[next_++ % schedule_size_];
      if (step == 0) {
        failed_ = true;
        errno = EIO;
        return -1;
      }
      if (step == 1 && !interrupted_) {
        interrupted_ = true;
        errno = EINTR;
        return -1;
      }
      interrupted_ = false;
      if (step > 1) size = std::min<std::size_t>(size, step);
    }
    return MemorySource::read_some(data, size);
  }

 private:
  const unsigned char *schedule_;
  std::size_t schedule_size_;
  std::size_t next_ = 0;
  bool interrupted_ = false;
  bool failed_ = false;
};

// Keeps what it is given in a buffer that lives across inputs; refuses its
// Nth write when told to.
class Sink final : public pkg::PayloadSink {
 public:
  explicit Sink(std::vector<unsigned char> &kept, unsigned refuse_at)
      : kept_(kept), refuse_at_(refuse_at) {
    kept_.clear();
  }
  void write(const unsigned char *data, std::size_t size) override {
    expect(size > 0, "an empty write");
    expect(!refused_, "a write after the sink refused one");
    if (++writes_ == refuse_at_) {
      refused_ = true;
      throw t42::Error{ENOSPC, "refused"};
    }
    kept_.insert(kept_.end(), data, data + size);
  }
  bool refused() const { return refused_; }

 private:
  std::vector<unsigned char> &kept_;
  unsigned refuse_at_;
  unsigned writes_ = 0;
  bool refused_ = false;
};

class Report final : public pkg::StreamReport {
 public:
  void piece_done(const pkg::Source &source) override {
    expect(source.consumed() > consumed_, "a piece that read nothing");
    consumed_ = source.consumed();
    ++pieces_;
  }
  void final_ok(int produced) override {
    expect(produced >= 0 && produced < 16, "final block output");
    end(kFinalOk);
  }
  // How the stream stopped, from what it threw.
  void stopped(const pkg::PackageError &error) {
    if (error.read_failed) {
      expect(error.step == pkg::Step::kPayload && error.code == EIO, "a failed read's error");
      end(kRead);
    } else {
      expect(error.code == EBADMSG, "a refused decryption's code");
      end(error.step == pkg::Step::kFinalBlock ? kFinalFailed : kUpdate);
    }
  }
  void refused() { end(kRefused); }

  enum End { kNone, kRead, kUpdate, kFinalFailed, kFinalOk, kRefused };
  End end_ = kNone;
  std::size_t pieces_ = 0;

 private:
  void end(End how) {
    expect(end_ == kNone || (end_ == kFinalOk && how == kRefused), "two ends of one stream");
    end_ = how;
  }
  std::uint64_t consumed_ = 0;
};

// Allocated once, reused by every input.
struct Buffers {
  t42::ossl::CipherCtxPtr stream{EVP_CIPHER_CTX_new()};
  t42::ossl::CipherCtxPtr oneshot{EVP_CIPHER_CTX_new()};
  std::vector<unsigned char> cipher;
  std::vector<unsigned char> expected;
  std::vector<unsigned char> kept;
};

Buffers &buffers() {
  static Buffers kept;
  return kept;
}

// One-shot AES-256-CBC of in; false when a step failed. out gets what the
// updates produced, and the final block when it succeeded.
bool one_shot(EVP_CIPHER_CTX *ctx, bool encrypt, const unsigned char *in, std::size_t size,
              std::vector<unsigned char> &out) {
  out.resize(size + 2 * kIv.size());
  int n = 0;
  int tail = 0;
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(size)) != 1) {
    t42::fuzz::fail("one-shot update");
  }
  const bool ok = EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  out.resize(static_cast<std::size_t>(n) + (ok ? static_cast<std::size_t>(tail) : 0));
  return ok;
}

bool is_prefix(const std::vector<unsigned char> &part, const std::vector<unsigned char> &whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  buffers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kControlSize) return -1;  // not kept in the corpus
  Buffers &b = buffers();
  const bool encrypt_first = (data[0] & 1U) != 0;
  const std::size_t piece_size = std::size_t{data[1]} + 1;
  const unsigned refuse_at = data[2] & 0x0FU;
  const std::size_t schedule_size = std::min<std::size_t>(data[3] & 0x07U, size - kControlSize);
  const unsigned char *schedule = data + kControlSize;
  const unsigned char *body = schedule + schedule_size;
  const std::size_t body_size = size - kControlSize - schedule_size;

  const unsigned char *cipher = body;
  std::size_t cipher_size = body_size;
  if (encrypt_first) {
    if (!one_shot(b.oneshot.get(), true, body, body_size, b.cipher)) t42::fuzz::fail("encrypt");
    cipher = b.cipher.data();
    cipher_size = b.cipher.size();
  }
  // What a decryption of the whole must give: all of it, or, when the
  // padding is bad, everything before the last block.
  const bool decrypts = one_shot(b.oneshot.get(), false, cipher, cipher_size, b.expected);
  if (encrypt_first) {
    expect(decrypts && b.expected.size() == body_size &&
               std::equal(b.expected.begin(), b.expected.end(), body),
           "one-shot round trip");
  }

  if (EVP_DecryptInit_ex(b.stream.get(), EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data()) !=
      1) {
    t42::fuzz::fail("stream init");
  }
  FaultySource source(cipher, cipher_size, schedule, schedule_size);
  Sink sink(b.kept, refuse_at);
  Report report;
  bool ok = false;
  try {
    pkg::decrypt_payload(source, b.stream.get(), sink, report, piece_size);
    ok = true;
  } catch (const pkg::PackageError &error) {
    report.stopped(error);
  } catch (const t42::Error &error) {
    expect(sink.refused() && error.code == ENOSPC, "an error that the sink did not throw");
    report.refused();
  }

  // Whatever stopped the stream, the sink holds a prefix of the plain text.
  expect(is_prefix(b.kept, b.expected), "plain bytes that a one-shot decryption does not give");
  expect(report.pieces_ <= (cipher_size + piece_size - 1) / piece_size,
         "more pieces than the input holds");
  if (source.failed()) {
    expect(!ok && report.end_ == Report::kRead, "a failed read ends the stream as failed");
  } else if (sink.refused()) {
    expect(!ok, "a refused write ends the stream as failed");
  } else {
    expect(ok == decrypts, "the stream and a one-shot decryption disagree");
    expect(report.end_ == (ok ? Report::kFinalOk : Report::kFinalFailed),
           "the final step's report");
    expect(b.kept == b.expected, "the stream's plain text");
    expect(source.consumed() == cipher_size, "the whole input read");
  }
  return 0;
}
