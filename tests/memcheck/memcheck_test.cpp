// The Release programs under valgrind's memcheck: no invalid access, no use
// of uninitialised memory, no definite or indirect leak. The sanitizer build
// runs every path of the suite already; these runs add what only valgrind
// sees (uninitialised reads, the optimised build), one run for each kind of
// path: success over several pieces, a failure before and one during
// decryption, each command of t42tool and its usage errors. (OpenSSL keeps
// some memory reachable until exit by design; that is not counted.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package/package_format.h"
#include "package/package_writer.h"
#include "package_samples.h"
#include "scratch_updater.h"
#include "support/secret_string.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = t42::package;
using t42::test::Bytes;
using t42::test::ProcessResult;

constexpr int kValgrindError = 99;

bool have_valgrind() { return ::access(T42_VALGRIND, X_OK) == 0; }

// Runs argv under memcheck; a finding makes the exit status kValgrindError
// and leaves valgrind's report in log.
ProcessResult memcheck(const std::vector<std::string> &argv, const std::string &log) {
  std::vector<std::string> full = {
      T42_VALGRIND,
      "--quiet",
      "--error-exitcode=" + std::to_string(kValgrindError),
      "--leak-check=full",
      "--show-leak-kinds=definite,indirect",
      "--errors-for-leak-kinds=definite,indirect",
      "--log-file=" + log,
  };
  full.insert(full.end(), argv.begin(), argv.end());
  return t42::test::run_process(full);
}

std::string report(const ProcessResult &result, const std::string &log) {
  return "exit " + std::to_string(result.status) + "\nstdout:\n" + result.out + "\nstderr:\n" +
         result.err + "\nvalgrind:\n" + (t42::test::exists(log) ? t42::test::read_text(log) : "");
}

// ---- The unpacker -------------------------------------------------------

const std::string kScratch = t42::test::kScratchDir;
const std::string kPackage = t42::test::kScratchPackage;
const std::string kPayload = t42::test::kScratchPayload;
const std::string kFirmware = t42::test::kScratchFirmware;
const std::string kFirmwareImage = "firmware image of the unit";

// One package written with the real writer, keyed to kFirmwareImage.
struct Package {
  Bytes bytes;
  Bytes payload;

  [[nodiscard]] t42::test::PackageLayout layout() const { return t42::test::PackageLayout(bytes); }
  [[nodiscard]] std::size_t session_key_at() const { return layout().session_key_at; }
  [[nodiscard]] std::size_t iv_at() const { return layout().iv_at; }
  [[nodiscard]] std::size_t payload_at() const { return layout().payload_at; }
};

Package write_package(std::size_t payload_size) {
  const t42::test::ScratchDir dir;
  Package package;
  package.payload = t42::test::random_bytes(payload_size, 7);
  t42::test::write_file(dir.file("zImage"), kFirmwareImage);
  t42::SecretString passphrase;
  pkg::firmware_passphrase(dir.file("zImage"), passphrase);
  package.bytes = t42::test::make_package(package.payload, passphrase.str());
  return package;
}

struct UpdaterCase {
  const char *name;
  const char *expected;                   // a line the run must print, showing which path it took
  std::function<void(Package &)> change;  // applied to a copy of the small package
  bool large = false;                     // use the package with 1 MiB + 1 bytes of payload
  std::function<void()> setup = nullptr;  // after the package and firmware are in place
};

TEST(Memcheck, UnpackerOnEachKindOfPath) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed";

  const Package small = write_package(1000);
  const Package large = write_package(pkg::kChunkSize + 1);

  const UpdaterCase cases[] = {
      {"success, payload in two reads", "EVP_OpenFinal OK with", nullptr, true},
      {"no package", "Error opening input file", nullptr, false, [] { fs::remove(kPackage); }},
      {"output cannot be opened", "Error opening ouput file", nullptr, false,
       [] { fs::create_directory(kPayload); }},
      {"bad magic", "Error in magic", [](Package &p) { p.bytes[0] = 'X'; }},
      {"wrong passphrase", "Error loading private key", nullptr, false,
       [] { t42::test::write_file(kFirmware, std::string("another image")); }},
      {"session key does not decrypt", "EVP_OpenInit error",
       [](Package &p) { p.bytes[p.session_key_at() + 1] ^= 0xFF; }},
      // Changing the next-to-last block changes the last plain byte, the
      // padding length, into a value above 16.
      {"bad padding", "Error in OpenFinal",
       [](Package &p) { p.bytes[p.bytes.size() - pkg::kCipherBlockSize - 1] ^= 0xE0; }},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const t42::test::ScratchUpdaterLock lock;
    Package package = c.large ? large : small;
    if (c.change) c.change(package);
    t42::test::write_file(kPackage, package.bytes);
    t42::test::write_file(kFirmware, kFirmwareImage);
    if (c.setup) c.setup();

    const std::string log = kScratch + "/valgrind.log";
    const ProcessResult result = memcheck({t42::test::kScratchUpdater}, log);
    EXPECT_EQ(result.status, 0) << report(result, log);
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << report(result, log);
    if (std::string(c.expected).rfind("EVP_OpenFinal OK", 0) == 0) {
      EXPECT_EQ(t42::test::read_file(kPayload), package.payload);
    }
    fs::remove(log);
  }
}

// ---- t42tool --------------------------------------------------------------

struct ToolCase {
  const char *name;
  std::vector<std::string> args;  // after the program; "@" stands for the scratch folder
  int status;
};

void run_tool_cases(const t42::test::ScratchDir &dir, const std::vector<ToolCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {T42TOOL_PATH};
    for (const auto &arg : c.args) {
      argv.push_back(arg.rfind('@', 0) == 0 ? dir.path() + arg.substr(1) : arg);
    }
    const std::string log = dir.file("valgrind.log");
    const ProcessResult result = memcheck(argv, log);
    EXPECT_EQ(result.status, c.status) << report(result, log);
  }
}

TEST(Memcheck, ToolPackCommands) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed";
  const t42::test::ScratchDir dir;
  t42::test::write_file(dir.file("payload"), t42::test::random_bytes(5000, 3));
  t42::test::write_file(dir.file("zImage"), kFirmwareImage);
  t42::SecretString passphrase;
  pkg::firmware_passphrase(dir.file("zImage"), passphrase);
  t42::test::write_file(dir.file("key.pem"),
                        t42::test::private_pem(t42::test::test_key(0), passphrase.str()));
  t42::test::write_file(dir.file("pass"), passphrase.str() + "\n");

  run_tool_cases(
      dir, {
               {"pack",
                {"pack", "--payload", "@/payload", "--out", "@/package", "--firmware", "@/zImage",
                 "--key", "@/key.pem"},
                0},
               {"inspect", {"inspect", "@/package", "--firmware", "@/zImage"}, 0},
               {"inspect, file", {"inspect", "@/package", "--passphrase-file", "@/pass"}, 0},
               {"inspect, wrong passphrase", {"inspect", "@/package", "--passphrase", "wrong"}, 1},
               {"inspect --json", {"inspect", "@/package", "--firmware", "@/zImage", "--json"}, 0},
               {"pack, wrong key passphrase",
                {"pack", "--payload", "@/payload", "--out", "@/other", "--passphrase", "wrong",
                 "--key", "@/key.pem"},
                1},
               {"pack, option=value", {"pack", "--passphrase=x"}, 2},
               {"unknown command", {"bogus"}, 2},
           });
}

TEST(Memcheck, ToolFileCommands) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed";
  const t42::test::ScratchDir dir;
  t42::test::write_file(dir.file("data"), t42::test::random_bytes(70000, 5));
  t42::test::write_file(dir.file("priv.pem"), t42::test::private_pem(t42::test::test_key(0), "pw"));
  t42::test::write_file(dir.file("pub.pem"), t42::test::public_pem(t42::test::test_key(0)));
  t42::test::write_file(dir.file("other.pem"), t42::test::public_pem(t42::test::test_key(1)));
  const std::string key(64, 'a');
  t42::test::write_file(dir.file("aes.key"), key + "\n");
  const std::string other_key(64, 'b');

  run_tool_cases(
      dir,
      {
          {"encrypt", {"encrypt", "--key", key, "--in", "@/data", "--out", "@/data.enc"}, 0},
          {"decrypt", {"decrypt", "--key", key, "--in", "@/data.enc", "--out", "@/data.dec"}, 0},
          {"decrypt, wrong key",
           {"decrypt", "--key", other_key, "--in", "@/data.enc", "--out", "@/bad"},
           1},
          {"sign",
           {"sign", "--key", "@/priv.pem", "--passphrase", "pw", "--in", "@/data", "--out",
            "@/sig"},
           0},
          {"verify, other key",
           {"verify", "--key", "@/other.pem", "--in", "@/data", "--sig", "@/sig"},
           1},
          {"base32 encode", {"base32", "encode", "@/data"}, 0},
          {"base32 decode, not base32", {"base32", "decode", "@/data"}, 1},
      });
  EXPECT_EQ(t42::test::read_file(dir.file("data.dec")), t42::test::read_file(dir.file("data")));
}

}  // namespace
