// md5sum_file against the system's md5sum tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <string>

#include "test_support.h"
#include "updater.h"

namespace {

using t42::test::ScratchDir;

// Checks md5sum_file against a digest that OpenSSL computes in this process, for a plain file, a
// missing one and files whose names mean something to a shell or to md5sum. digest_of makes the
// call under capture and gathers the result, text and output for the tests to compare.
std::string md5_hex(const t42::test::Bytes &data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
  return t42::test::hex(digest.data(), size);
}

struct Digest {
  int result = 2;
  std::string text;
  t42::test::Captured io;
};

Digest digest_of(const std::string &path) {
  Digest digest;
  // Room for 32 hex digits and the terminator. The stale text fills it completely, so an empty
  // result can only mean that the call cleared it.
  char out[33] = "stale stale stale stale stale st";
  digest.io = t42::test::capture([&] { digest.result = md5sum_file(path.c_str(), out); });
  digest.text = out;
  return digest;
}

// Runs the shell in the scratch folder, where a command smuggled in through
// a file name would leave its mark.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string &path) {
    // The old folder is saved before the change. If either step fails the constructor throws, the
    // destructor does not run and the working directory is as it was.
    if (::getcwd(saved_.data(), saved_.size()) == nullptr || ::chdir(path.c_str()) != 0) {
      throw std::runtime_error("cannot change the working directory");
    }
  }
  ~WorkingDirectory() { EXPECT_EQ(::chdir(saved_.data()), 0) << "cannot go back"; }
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

 private:
  std::array<char, 4096> saved_{};
};

TEST(Md5sumFile, GivesTheDigestOfAFile) {
  const ScratchDir dir;
  const auto data = t42::test::random_bytes(100000);
  t42::test::write_file(dir.file("zImage"), data);

  const Digest digest = digest_of(dir.file("zImage"));
  EXPECT_EQ(digest.result, 0);
  EXPECT_EQ(digest.text, md5_hex(data));
  EXPECT_EQ(digest.io.out, "");
}

TEST(Md5sumFile, MissingFileGivesNothing) {
  const ScratchDir dir;
  const Digest digest = digest_of(dir.file("missing"));
  EXPECT_EQ(digest.result, -1);
  EXPECT_EQ(digest.text, "");
  EXPECT_EQ(digest.io.out, "");
  EXPECT_NE(digest.io.err.find("missing"), std::string::npos) << "md5sum's own complaint";
}

TEST(Md5sumFile, AFileNameIsNeverShellSyntaxNorAnOption) {
  const ScratchDir dir;
  // Declared after dir and so destroyed before it: the process leaves the folder before the folder
  // is cleaned up.
  const WorkingDirectory in_scratch(dir.path());
  const char *names[] = {
      "two  blanks",      "it's",
      "say \"hi\"",       "$(touch pwned)",
      "`touch pwned`",    "a;touch pwned",
      "x && touch pwned", "*",
      "--help",           "-c",
  };
  unsigned seed = 1;
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    // Each file gets its own seed and so its own content. A "*" that expanded to the files already
    // there would bring up another file's digest and fail the comparison.
    const auto data = t42::test::random_bytes(64, ++seed);
    t42::test::write_file(dir.file(name), data);

    // Relative, so that a name that starts with '-' reaches md5sum as it is.
    const Digest digest = digest_of(name);
    EXPECT_EQ(digest.result, 0);
    EXPECT_EQ(digest.text, md5_hex(data));
    EXPECT_FALSE(t42::test::exists(dir.file("pwned")));
  }
}

}  // namespace
