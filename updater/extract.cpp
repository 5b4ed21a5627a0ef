// Turns an update package into the plain payload archive, narrating every
// step on standard output so that the log of a run shows how far it got.
#include "extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "package/package_reader.h"
#include "package_reclaim.h"
#include "payload_file.h"
#include "support/error.h"
#include "support/resource.h"
#include "updater.h"

namespace {

namespace pkg = t42::package;

constexpr int kFailedEarly = -1;
constexpr int kFailedDecrypting = 0;
constexpr int kSucceeded = 1;

template <std::size_t N>
void print_hex(const char *label, const std::array<unsigned char, N> &bytes) {
  std::fputs(label, stdout);
  for (const unsigned char byte : bytes) std::printf("%02X", byte);
  std::putchar('\n');
}

// The unpacker's narration of the package, step by step.
class Narration final : public pkg::OpeningReport, public pkg::StreamReport {
 public:
  // reclaimer, when given, releases the package behind each piece read.
  explicit Narration(t42::updater::PackageReclaimer *reclaimer) : reclaimer_(reclaimer) {}

  void magic(const pkg::MagicBytes &bytes) override {
    std::array<char, pkg::kMagicSize + 1> text{};
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<char>(bytes[i]);
    std::printf("Found magic %s\n", text.data());
  }
  void ver(std::uint8_t ver) override { std::printf("Found ver %d\n", static_cast<int>(ver)); }
  void filesize(std::int32_t filesize) override {
    std::printf("Filesize %d\n", static_cast<int>(filesize));
  }
  void offset(std::uint16_t offset) override {
    std::printf("Offset %d\n", static_cast<int>(offset));
  }
  void len(std::uint16_t len) override { std::printf("len %d\n", static_cast<int>(len)); }
  void key(EVP_PKEY * /*key*/) override { std::puts("Private key loaded OK"); }
  void session(const pkg::SessionKey &session_key, const pkg::Iv &iv) override {
    print_hex("iv: ", iv);
    print_hex("key: ", session_key);
  }
  void piece_done(const pkg::Source &source) override {
    if (reclaimer_ != nullptr) reclaimer_->release_before(static_cast<off_t>(source.consumed()));
  }
  void final_ok(int produced) override {
    std::printf("EVP_OpenFinal OK with %d bytes\n", produced);
  }

  // The line of the step that stopped the package. A failed read is not a
  // short or wrong package: no step's line, which would say it was.
  static void failed(const pkg::PackageError &error) {
    if (error.read_failed) {
      print_error("read error", error.code);
    } else {
      std::puts(pkg::step_text(error.step).failure_line);
    }
  }

  // As perror(3) prints it.
  static void print_error(const char *what, int code) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(code));
  }

 private:
  t42::updater::PackageReclaimer *reclaimer_;
};

// The plain payload into the payload file.
class PayloadSink final : public pkg::PayloadSink {
 public:
  explicit PayloadSink(t42::updater::PayloadFile &file) : file_(file) {}
  void write(const unsigned char *data, std::size_t size) override { file_.write(data, size); }

 private:
  t42::updater::PayloadFile &file_;
};

// The package path lies in a world-writable folder as well: a link planted
// there is refused, not followed to some file of root's, and a FIFO without a
// writer cannot hold the open (O_NONBLOCK); reads then wait as usual.
t42::UniqueFd open_package_file(const char *path) {
  t42::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fd.reset();
  return fd;
}

}  // namespace

namespace t42::updater {

int extract_package(const char *in_path, const char *out_path, const char *passphrase,
                    bool reclaim_package) {
  UniqueFd in = open_package_file(in_path);
  if (!in) {
    std::puts("Error opening input file");
    return kFailedEarly;
  }
  // Made (empty) before the header is judged: an early failure leaves it so.
  std::optional<PayloadFile> out;
  try {
    out.emplace(PayloadFile::create(out_path));
  } catch (const Error &) {
    std::puts("Error opening ouput file");
    return kFailedEarly;
  }

  std::optional<PackageReclaimer> reclaimer;
  if (reclaim_package) reclaimer.emplace(in_path, in.get());
  Narration narration(reclaimer ? &*reclaimer : nullptr);
  pkg::Source source(in.get());
  ossl::CipherCtxPtr ctx;
  try {
    ctx = pkg::open_package(source, passphrase, narration);
  } catch (const pkg::PackageError &error) {
    Narration::failed(error);
    return kFailedEarly;
  }

  PayloadSink sink(*out);
  try {
    pkg::decrypt_payload(source, ctx.get(), sink, narration);
    in.reset();
    // The payload takes its name only once every byte reached it.
    out->commit();
    return kSucceeded;
  } catch (const pkg::PackageError &error) {
    Narration::failed(error);
  } catch (const Error &error) {
    // The payload file's: reported as a failed write to any file is.
    Narration::print_error("write error", error.code);
  }
  in.reset();
  out->discard();
  return kFailedDecrypting;
}

}  // namespace t42::updater

int extract_update_file(const char *in_path, const char *out_path, const char *passphrase) {
  // A library caller may still need the package: it is read, never changed.
  return t42::updater::extract_package(in_path, out_path, passphrase, false);
}
