// extract_update_file on packages written in-process by the package writer,
// then cut, patched or spliced to reach every failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include "crypto/ossl.h"
#include "package/package_format.h"
#include "package_samples.h"
#include "test_support.h"
#include "updater.h"

namespace {

namespace pkg = t42::package;
using t42::test::Bytes;
using t42::test::ScratchDir;

// Passed straight to extract_update_file, so no firmware image is needed here. Packages are sealed
// with it, and a case that wants a refusal hands extract() another one.
constexpr const char *kPassphrase = "0c9669ec677a29edba9daea8a68227df";
constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// The default key is test_key(0). A test that needs a key block from a different RSA key passes
// its own.
Bytes make_package(const Bytes &payload, EVP_PKEY *key = t42::test::test_key(0)) {
  return t42::test::make_package(payload, kPassphrase, key);
}

using Layout = t42::test::PackageLayout;
using t42::test::header_lines;
using t42::test::opening_lines;
using t42::test::slice;

// Keeps the bytes before size, so a cut one byte short of a field's end leaves that field
// incomplete and the ones before it whole.
Bytes truncated(const Bytes &data, std::size_t size) { return slice(data, 0, size); }

// Stores value little-endian over size bytes at at. data is taken by value, so the shared good
// package stays as it was; at + size must lie inside it, as nothing here checks.
Bytes patched(Bytes data, std::size_t at, std::uint32_t value, std::size_t size) {
  pkg::store_le(value, &data[at], size);
  return data;
}

// The package with its key block replaced (and len with it).
Bytes with_key_block(const Bytes &package, const Bytes &block) {
  // Read from the untouched package: layout.len is the old block's length, which the erase below
  // needs, while result already carries the new one.
  const Layout layout(package);
  Bytes result =
      patched(package, pkg::kLenAt, static_cast<std::uint32_t>(block.size()), pkg::kLenSize);
  const auto key_block_at = result.begin() + static_cast<std::ptrdiff_t>(pkg::kHeaderSize);
  result.erase(key_block_at, key_block_at + static_cast<std::ptrdiff_t>(layout.len));
  // The position is computed afresh because erase invalidates iterators from the erased point on.
  // The session key, iv and payload behind the block move along unchanged.
  result.insert(result.begin() + static_cast<std::ptrdiff_t>(pkg::kHeaderSize), block.begin(),
                block.end());
  return result;
}

// pem2bin writes one byte for each character and no terminator, so the block is exactly as long as
// the text.
Bytes scrambled(const std::string &pem) {
  Bytes block(pem.size());
  pem2bin(pem.c_str(), block.data());
  return block;
}

// The first lines of a narration.
std::string first_lines(const std::string &text, int count) {
  // text must hold at least count lines. When no line feed is left, find gives npos, the + 1 wraps
  // it to 0, and the search starts again from the front.
  std::size_t end = 0;
  for (int i = 0; i < count; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// A set, so that comparisons do not depend on the order in which the folder lists its entries.
std::set<std::string> folder_entries(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The outcome of one call. result starts at 2, a value no test expects: 1 is success, 0 a failure
// once decryption has begun, -1 an earlier one.
struct Extraction {
  int result = 2;
  t42::test::Captured io;
};

// Runs the extraction with both output streams captured. The return value leaves the lambda
// through run.result, since capture hands back only the streams.
Extraction extract(const std::string &in, const std::string &out,
                   const char *passphrase = kPassphrase) {
  Extraction run;
  run.io = t42::test::capture(
      [&] { run.result = extract_update_file(in.c_str(), out.c_str(), passphrase); });
  return run;
}

// Gives each test a scratch folder of its own, with the package and payload paths in it but
// neither file created. OpenSSL is set up once, before the first package is made.
class Extract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openssl_init(); }

  // A package with a 64-byte payload: enough for a block to damage.
  static const Bytes &good_package() {
    // Built at the first call and shared from then on, so tests change copies only. Those that
    // check the payload make it again with random_bytes(64, 7), so size and seed must stay in
    // step.
    static const Bytes package = make_package(t42::test::random_bytes(64, 7));
    return package;
  }

  // Declared before the two paths because members are initialised in order and both are made from
  // it.
  ScratchDir dir_;
  std::string in_ = dir_.file("updater_vane.dat");
  std::string out_ = dir_.file("updater.tar");
};

TEST_F(Extract, UnpacksPayloadsOfEverySizeWithTheFullNarration) {
  // The sizes sit on the edges: nothing but padding, less than a cipher block, exactly one block
  // (which gains a whole block of padding), one 1 MiB piece, one byte more, and several pieces
  // with a tail of 5.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, kMiB, kMiB + 1, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const Bytes payload = t42::test::random_bytes(size, static_cast<unsigned>(size));
    const Bytes package = make_package(payload);
    t42::test::write_file(in_, package);

    const Extraction run = extract(in_, out_);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.io.out, t42::test::success_lines(package, size));
    EXPECT_EQ(run.io.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
    EXPECT_TRUE(t42::test::read_file(out_) == payload) << "payload differs";
  }
}

TEST_F(Extract, ReportsOddHeaderValuesAndAcceptsThem) {
  struct Case {
    const char *name;
    std::size_t at;
    std::size_t size;
    std::uint32_t value;
    const char *line;
  };
  // The lines pin how each field is read. filesize is signed, so 0xFFFFFFFF shows as -1, while ver
  // and offset are unsigned: 200 is not shown as -56, nor 65535 as -1.
  const Case cases[] = {
      {"ver above 127", pkg::kVerAt, pkg::kVerSize, 200, "Found ver 200\n"},
      {"filesize -1", pkg::kFilesizeAt, pkg::kFilesizeSize, 0xFFFFFFFFU, "Filesize -1\n"},
      {"filesize 2^31", pkg::kFilesizeAt, pkg::kFilesizeSize, 0x80000000U,
       "Filesize -2147483648\n"},
      {"offset 0", pkg::kOffsetAt, pkg::kOffsetSize, 0, "Offset 0\n"},
      {"offset 65535", pkg::kOffsetAt, pkg::kOffsetSize, 65535, "Offset 65535\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes package = patched(good_package(), c.at, c.value, c.size);
    t42::test::write_file(in_, package);

    const Extraction run = extract(in_, out_);
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.io.out.find(c.line), std::string::npos) << run.io.out;
    // The 64-byte payload is four whole cipher blocks, so the last step has only padding left and
    // yields 0 bytes. None of the patched values changes what is unpacked.
    EXPECT_EQ(run.io.out, opening_lines(package) + "EVP_OpenFinal OK with 0 bytes\n");
    EXPECT_TRUE(t42::test::read_file(out_) == t42::test::random_bytes(64, 7));
  }
}

TEST_F(Extract, FailuresBeforeDecryptionLeaveAnEmptyOutput) {
  const Bytes &good = good_package();
  const Layout layout(good);
  const std::string header = header_lines(good);
  const std::string patched_magic = "Found magic XYZ\n";

  Bytes wrong_magic = good;
  std::copy_n("XYZ", 3, wrong_magic.begin());
  Bytes damaged_pem = good;
  // With K = 0xA5 the stored 0x88 becomes 0x89, which unscrambles to '.', so the text no longer
  // begins with a PEM header line.
  damaged_pem[pkg::kHeaderSize] ^= 0x01;  // the first '-' of the PEM text
  // Only the field changes; the key block's bytes are still there. The refusal therefore comes
  // from the length itself and not from a short read.
  const Bytes zero_len = patched(good, pkg::kLenAt, 0, pkg::kLenSize);
  // A protected EC key opens, but no envelope can be opened with it.
  const t42::ossl::PkeyPtr ec_key(EVP_EC_gen("P-256"));
  const Bytes ec_package =
      with_key_block(good, scrambled(t42::test::private_pem(ec_key.get(), kPassphrase)));
  // Another RSA key opens, but the session key was sealed to the first one.
  const Bytes other = make_package({1, 2, 3}, t42::test::test_key(1));
  // The other package was locked with the same passphrase, so loading the key succeeds and the
  // failure moves on to EVP_OpenInit.
  const Bytes foreign_package =
      with_key_block(good, slice(other, pkg::kHeaderSize, Layout(other).len));

  struct Case {
    const char *name;
    Bytes package;
    const char *passphrase;
    std::string out;
    bool library_errors;  // the key loader's error queue on standard error
  };
  // Ordered by how far the reader gets. The header is magic in bytes 0-2, ver in 3, filesize in
  // 4-7, offset in 8-9 and len in 10-11, so a cut at 7 loses the last byte of filesize: two lines
  // are narrated, then the error.
  const Case cases[] = {
      {"empty file", {}, kPassphrase, "Error in magic\n", false},
      {"short magic", truncated(good, 2), kPassphrase, "Error in magic\n", false},
      {"wrong magic", wrong_magic, kPassphrase, patched_magic + "Error in magic\n", false},
      {"ver missing", truncated(good, 3), kPassphrase, first_lines(header, 1) + "Error in ver\n",
       false},
      {"filesize short", truncated(good, 7), kPassphrase,
       first_lines(header, 2) + "Error in size\n", false},
      {"offset short", truncated(good, 9), kPassphrase,
       first_lines(header, 3) + "Error in offset\n", false},
      {"len short", truncated(good, 11), kPassphrase,
       first_lines(header, 4) + "Error getting privkey\n", false},
      {"key block short", truncated(good, layout.session_key_at - 1), kPassphrase,
       header + "Error getting privkey\n", false},
      {"len 0", zero_len, kPassphrase, header_lines(zero_len) + "Error getting privkey\n", false},
      {"wrong passphrase", good, "00000000000000000000000000000000",
       header + "Error cargando clave\nError loading private key\n", true},
      {"empty passphrase", good, "", header + "Error cargando clave\nError loading private key\n",
       true},
      {"damaged PEM text", damaged_pem, kPassphrase,
       header + "Error cargando clave\nError loading private key\n", true},
      {"session key short", truncated(good, layout.iv_at - 1), kPassphrase,
       header + "Private key loaded OK\nError reading key\n", false},
      {"iv short", truncated(good, layout.payload_at - 1), kPassphrase,
       header + "Private key loaded OK\nError reading iv\n", false},
      {"key is not RSA", ec_package, kPassphrase,
       opening_lines(ec_package) + "EVP_OpenInit error\n", false},
      {"session key sealed to another key", foreign_package, kPassphrase,
       opening_lines(foreign_package) + "EVP_OpenInit error\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    t42::test::write_file(in_, c.package);
    // Old content is put there first, so an empty file afterwards proves that this run emptied or
    // replaced it.
    t42::test::write_file(out_, std::string("stale archive"));

    const Extraction run = extract(in_, out_, c.passphrase);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.io.out, c.out);
    // The wording of OpenSSL's error queue differs between its versions, so only its presence is
    // checked.
    if (c.library_errors) {
      EXPECT_NE(run.io.err, "");
    } else {
      EXPECT_EQ(run.io.err, "");
    }
    ASSERT_TRUE(t42::test::exists(out_));
    EXPECT_EQ(t42::test::read_text(out_), "") << "the output is created empty";
  }
}

TEST_F(Extract, FailuresWhileDecryptingDeleteTheOutput) {
  const Bytes &good = good_package();
  const Layout layout(good);
  // Flipping a bit of the next-to-last cipher block flips the same bit of the
  // padding block: 0x10 becomes 0x30, which is no valid padding.
  Bytes bad_padding = good;
  // The 64-byte payload encrypts to 80 bytes, so size - 17 is ciphertext byte 63, the last of the
  // fourth block. CBC XORs it into the last padding byte, and 0x30 is 48, more than a 16-byte
  // block can hold.
  bad_padding[good.size() - 17] ^= 0x20;

  struct Case {
    const char *name;
    Bytes package;
  };
  // Even an empty payload encrypts to one 16-byte block, so no ciphertext at all is an error too.
  // The second case leaves 79 of the 80 bytes.
  const Case cases[] = {
      {"no payload after the iv", truncated(good, layout.payload_at)},
      {"payload not a multiple of 16", truncated(good, good.size() - 1)},
      {"bad padding", bad_padding},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    t42::test::write_file(in_, c.package);

    const Extraction run = extract(in_, out_);
    // 0 and not -1: the envelope was opened and output had begun, so the file is removed instead
    // of being left empty.
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.io.out, opening_lines(c.package) + "Error in OpenFinal\n");
    EXPECT_EQ(run.io.err, "");
    EXPECT_FALSE(t42::test::exists(out_));
  }
}

// A package that cannot be read is no short or wrong package: the read error
// is told on standard error, and no step's line claims otherwise.
TEST_F(Extract, AReadErrorIsReportedAsOneAndNotAsAShortPackage) {
  ASSERT_EQ(::mkdir(in_.c_str(), 0700), 0);  // opens, but every read fails
  const Extraction run = extract(in_, out_);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.io.out, "");
  EXPECT_EQ(run.io.err, "read error: Is a directory\n");
  EXPECT_EQ(t42::test::read_text(out_), "") << "an early failure leaves the output empty";
}

TEST_F(Extract, MissingPackageCreatesNoOutput) {
  const Extraction run = extract(in_, out_);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.io.out, "Error opening input file\n");
  // Shows that the package is opened before anything is created at the output path.
  EXPECT_FALSE(t42::test::exists(out_));
}

// What stands at the payload path is replaced, never written through: a
// symbolic or hard link planted there to some other file leaves that file as
// it was. Only what cannot be replaced (a folder, a missing folder) stops the
// extraction.
TEST_F(Extract, ReplacesWhatStandsAtTheOutputAndNeverWritesThroughIt) {
  t42::test::write_file(in_, good_package());
  const std::string precious = dir_.file("precious");
  const std::string missing_target = dir_.file("not-there");
  struct Case {
    const char *name;
    std::function<void(const std::string &out)> plant;
  };
  // The earlier payload of 5000 bytes is longer than the new one of 64, so a file overwritten
  // without being cut would show its old tail.
  const Case cases[] = {
      {"symbolic link",
       [&](const std::string &out) { EXPECT_EQ(::symlink(precious.c_str(), out.c_str()), 0); }},
      {"dangling link",
       [&](const std::string &out) {
         EXPECT_EQ(::symlink(missing_target.c_str(), out.c_str()), 0);
       }},
      {"hard link",
       [&](const std::string &out) { EXPECT_EQ(::link(precious.c_str(), out.c_str()), 0); }},
      {"earlier payload", [&](const std::string &out) { t42::test::write_file(out, Bytes(5000)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Written before planting, since a hard link needs an existing target, and anew in each round
    // so that damage in one case cannot hide in the next.
    t42::test::write_file(precious, std::string("keep me"));
    c.plant(out_);
    const Extraction run = extract(in_, out_);
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(t42::test::read_file(out_) == t42::test::random_bytes(64, 7));
    EXPECT_EQ(t42::test::read_text(precious), "keep me");
    EXPECT_FALSE(t42::test::exists(missing_target));
    // Frees the name for the next case: symlink and link both fail when it is taken.
    ASSERT_EQ(::unlink(out_.c_str()), 0);
  }

  // The last good output was unlinked, so a folder can take its name; it is the second path tried
  // below.
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  for (const std::string &out : {dir_.file("no-such-folder/updater.tar"), out_}) {
    SCOPED_TRACE(out);
    const Extraction run = extract(in_, out);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.io.out, "Error opening ouput file\n");
  }
  // updater.tar is that folder here. An exact set also catches a temporary file left under some
  // other name by any of the runs.
  EXPECT_EQ(folder_entries(dir_.path()),
            (std::set<std::string>{"precious", "updater.tar", "updater_vane.dat"}));
}

// The output lies on a full file system: a write of the payload fails. The
// payload path is left with nothing, and the folder holds nothing new.
// Mounts happen in a private mount namespace of a forked child.
TEST_F(Extract, AFailedWriteDeletesTheOutputAndLeavesNothingBehind) {
  // Twice what the 1 MiB file system below can hold. The package itself lies outside that mount,
  // so only the output runs out of room.
  const Bytes package = make_package(t42::test::random_bytes(2 * kMiB, 3));
  t42::test::write_file(in_, package);
  const std::string full = dir_.file("full");
  ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  const std::string out = full + "/updater.tar";

  // The body runs in a child process, where a failed EXPECT would not reach this one, so its
  // findings travel back through report.
  const auto result = t42::test::in_private_mount_namespace([&](t42::test::ChildReport &report) {
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") != 0) {
      report.skip("no tmpfs mount here");
      return;
    }
    const Extraction run = extract(in_, out);
    report.expect_eq(run.result, 0, "result");
    // The narration stops after the opening lines: the failed write ends the run before any line
    // about EVP_OpenFinal.
    report.check(run.io.out == opening_lines(package), "narration: " + run.io.out);
    report.check(run.io.err == "write error: No space left on device\n", "error: " + run.io.err);
    // Checked inside the child, because the mount is not visible outside its namespace.
    report.check(folder_entries(full).empty(), "the folder is left empty");
  });
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "");
}

}  // namespace
