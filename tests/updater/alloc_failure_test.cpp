// The unpacker's run while every allocation fails: no exception ends it
// early, so the passphrase is still wiped and the package still deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "extract.h"
#include "failing_new.h"
#include "package_samples.h"
#include "test_support.h"

namespace {

// Prepares a package, a passphrase and both paths while memory is still available, runs
// unpack_and_clean_up with allocations failing, and then judges only what is left behind. The
// preparation has to come first and the checks last, because strings, files' contents and gtest
// messages need memory of their own.
TEST(UnpackAndCleanUp, WipesThePassphraseAndDeletesThePackageWhenMemoryRunsOut) {
  const t42::test::ScratchDir dir;
  const std::string package = dir.file("updater_vane.dat");
  const std::string payload = dir.file("updater.tar");
  const std::string digest = "0123456789abcdef0123456789abcdef";
  t42::test::write_file(package, t42::test::make_package(t42::test::random_bytes(5000), digest));
  // The digest fills 32 of the 64 bytes and the rest stay zero, which also terminates the text for
  // a reader of C strings.
  std::array<char, 64> passphrase{};
  std::copy(digest.begin(), digest.end(), passphrase.begin());

  bool escaped = false;
  const auto printed = t42::test::capture([&] {
    try {
      const t42::test::FailingAllocations failing;
      t42::updater::unpack_and_clean_up(package.c_str(), payload.c_str(), passphrase.data(),
                                        passphrase.size(), true);
    } catch (...) {
      escaped = true;
    }
  });
  EXPECT_FALSE(escaped);
  EXPECT_TRUE(std::all_of(passphrase.begin(), passphrase.end(), [](char c) { return c == 0; }))
      << "the passphrase is wiped";
  EXPECT_FALSE(t42::test::exists(package));
  EXPECT_FALSE(t42::test::exists(payload)) << "the payload file was never made";
  EXPECT_EQ(printed.out + printed.err, "");
}

}  // namespace
