// Turns an update package into the plain payload archive, narrating every
// step on standard output so that the log of a run shows how far it got.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "package_reader.h"
#include "resource.h"
#include "updater.h"

namespace {

namespace pkg = t42::package;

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
void print_hex(const char *label, const std::array<unsigned char, N> &bytes) {
  std::fputs(label, stdout);
  for (const unsigned char byte : bytes) std::printf("%02X", byte);
  std::putchar('\n');
}

// The unpacker's narration of the package, step by step.
class Narration final : public pkg::OpeningReport, public pkg::StreamReport {
 public:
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
  void failed(pkg::Step step) override { std::puts(failure_line(step)); }

  void read_failed() override { std::perror("read error"); }
  void update_failed() override { std::puts("Error in OpenUpdate"); }
  void final_failed() override { std::puts("Error in OpenFinal"); }
  void final_ok(int produced) override {
    std::printf("EVP_OpenFinal OK with %d bytes\n", produced);
  }

 private:
  static const char *failure_line(pkg::Step step) {
    switch (step) {
      case pkg::Step::kMagicBytes:
        return "Error in magic";
      case pkg::Step::kVer:
        return "Error in ver";
      case pkg::Step::kFilesize:
        return "Error in size";
      case pkg::Step::kOffset:
        return "Error in offset";
      case pkg::Step::kLen:
      case pkg::Step::kKeyBlock:
        return "Error getting privkey";
      case pkg::Step::kKey:
        return "Error loading private key";  // after the key loader's own lines
      case pkg::Step::kSessionKey:
        return "Error reading key";
      case pkg::Step::kIv:
        return "Error reading iv";
      case pkg::Step::kEnvelope:
        return "EVP_OpenInit error";
    }
    return "Error";  // not reached: every step is named above
  }
};

}  // namespace

int extract_update_file(const char *in_path, const char *out_path, const char *passphrase) {
  t42::UniqueFd in(::open(in_path, O_RDONLY | O_CLOEXEC));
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

  pkg::Source source(in.get());
  Narration narration;
  const t42::ossl::CipherCtxPtr ctx = pkg::open_package(source, passphrase, narration);
  if (!ctx) return kFailedEarly;

  pkg::FileSink sink(out.get());
  bool complete = pkg::decrypt_payload(source, ctx.get(), sink, narration);
  in.reset();
  // Buffered data reaches the file only at close, so the close can fail too.
  if (!t42::close_file(out) && complete) {
    std::perror("write error");
    complete = false;
  }
  if (!complete) ::unlink(out_path);
  return complete ? kSucceeded : kFailedDecrypting;
}
