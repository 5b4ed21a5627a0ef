// The file cipher, the one part of the toolkit that allocates memory of its
// own, run while every allocation fails: 0 with errno ENOMEM, no file
// touched, nothing printed and no exception let out.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <t42/crypto.h>
#include "failing_new.h"
#include "test_support.h"

namespace {

using CipherFn = int (*)(const unsigned char *, const char *, const char *);

TEST(AllocationFailure, FileCipherFailsWithEnomemBeforeOpeningAFile) {
  const t42::test::ScratchDir dir;
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  t42::test::write_file(in, t42::test::random_bytes(100));
  const auto key = t42::test::random_bytes(32);
  for (const CipherFn fn : {encrypt_file, decrypt_file}) {
    int result = -9;
    int error = 0;
    const auto printed = t42::test::capture([&] {
      const t42::test::FailingAllocations failing;
      errno = 0;
      result = fn(key.data(), in.c_str(), out.c_str());
      error = errno;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_FALSE(t42::test::exists(out));
  }
}

}  // namespace
