// The unpacker's package reader on arbitrary package bytes, end to end: the
// package and the payload are files, the key opens through load_privkey_mem.
// The seed packages carry a key protected by kPassphrase, so mutations that
// keep the key block reach the envelope and the payload stream. Inputs of
// odd size run as the program does, giving back the package behind each
// piece read (reclaim); even ones as the library function, which never
// changes its input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <t42/crypto.h>
#include "extract.h"
#include "fuzz_support.h"
#include "support/resource.h"
#include "updater.h"

namespace {

std::string g_package;
std::string g_payload;

void remove_work_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(g_package).parent_path(), ignored);
}

// -1: missing; else the size.
long long file_size_or_missing(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  t42::fuzz::discard_stdout();
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/t42fuzz.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) t42::fuzz::fail("mkdtemp");
  g_package = pattern + "/package";
  g_payload = pattern + "/payload";
  std::atexit(remove_work_dir);
  openssl_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  {
    t42::FilePtr out(std::fopen(g_package.c_str(), "wb"));
    if (!out || (size > 0 && std::fwrite(data, size, 1, out.get()) != 1) || !t42::close_file(out)) {
      t42::fuzz::fail("cannot write the package");
    }
  }
  ::unlink(g_payload.c_str());

  const bool reclaim = size % 2 == 1;
  const int result =
      reclaim ? t42::updater::extract_package(g_package.c_str(), g_payload.c_str(),
                                              t42::fuzz::kPassphrase, true)
              : extract_update_file(g_package.c_str(), g_payload.c_str(), t42::fuzz::kPassphrase);

  // What the caller sees is the result and the payload file: complete on
  // success, gone after a failed decryption, empty after an earlier failure.
  const long long payload_size = file_size_or_missing(g_payload);
  switch (result) {
    case 1:
      if (payload_size < 0) t42::fuzz::fail("success without a payload file");
      break;
    case 0:
      if (payload_size >= 0) t42::fuzz::fail("failed decryption left the payload file");
      break;
    case -1:
      if (payload_size > 0) t42::fuzz::fail("early failure left a non-empty payload file");
      break;
    default:
      t42::fuzz::fail("result outside -1, 0, 1");
  }
  return 0;
}
