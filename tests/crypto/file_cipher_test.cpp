/*
 * Checks encrypt_file and decrypt_file, first against the openssl command and then on failures. A
 * test makes its files in a ScratchDir, calls one of the two functions through run(), which
 * captures what it prints, and compares the result, both output streams and the file written. The
 * tests expect 1 for success, 0 when the work fails after both files were opened, and -1 when a
 * file cannot be opened.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <t42/crypto.h>
#include "test_support.h"

namespace {

using t42::test::Bytes;
using t42::test::capture;
using t42::test::read_file;
using t42::test::ScratchDir;
using t42::test::write_file;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The key is made at the first call and kept, so run() and openssl_enc() work with the same 32
// bytes, the length of an AES-256 key.
const Bytes &key() {
  static const Bytes k = t42::test::random_bytes(32, 99);
  return k;
}

using CipherFn = int (*)(const unsigned char *, const char *, const char *);

struct Outcome {
  int result;
  std::string out;
  std::string err;
};

Outcome run(CipherFn fn, const std::string &in, const std::string &out, const Bytes &k = key()) {
  Outcome r{};
  const auto captured = capture([&] { r.result = fn(k.data(), in.c_str(), out.c_str()); });
  r.out = captured.out;
  r.err = captured.err;
  return r;
}

// -K and -iv hand openssl the raw key and IV in hex, so no password derivation takes part: 64
// digits for the 32-byte key, 32 digits for one 16-byte block.
t42::test::ProcessResult openssl_enc(const std::string &direction, const std::string &in,
                                     const std::string &out) {
  return t42::test::run_process({"/usr/bin/env", "openssl", "enc", direction, "-aes-256-cbc",
                                 "-nosalt", "-K", t42::test::hex(key()), "-iv",
                                 std::string(32, '0'), "-in", in, "-out", out});
}

// Sizes around the 1 MiB read chunk of encryption and the 1 MiB + 16 chunk of
// decryption, whose ciphertext is compared byte for byte with openssl enc.
TEST(FileCipher, MatchesOpensslEncBothWays) {
  ScratchDir dir;
  const std::string plain = dir.file("plain");
  const std::string ours = dir.file("ours");
  const std::string theirs = dir.file("theirs");
  const std::string back = dir.file("back");
  // kMiB + 15 grows to kMiB + 16 bytes of ciphertext, which is one full decryption chunk, and 2 *
  // kMiB + 16 grows to exactly two. Sizes 0, 15 and 16 cover the padding alone.
  for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{16}, kMiB - 1, kMiB,
                                 kMiB + 15, 2 * kMiB + 16, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const Bytes data = t42::test::random_bytes(size, static_cast<unsigned>(size));
    write_file(plain, data);

    const Outcome enc = run(encrypt_file, plain, ours);
    ASSERT_EQ(enc.result, 1) << enc.out << enc.err;
    EXPECT_EQ(enc.out + enc.err, "");
    const Bytes cipher = read_file(ours);
    // Padding adds 1 to 16 bytes, a whole block when the size is already a multiple of 16: 0 gives
    // 16, 15 gives 16, 16 gives 32.
    EXPECT_EQ(cipher.size(), 16 * (size / 16 + 1));

    ASSERT_EQ(openssl_enc("-e", plain, theirs).status, 0);
    EXPECT_TRUE(cipher == read_file(theirs)) << "ciphertext differs from openssl enc";

    ASSERT_EQ(openssl_enc("-d", ours, back).status, 0);
    EXPECT_TRUE(read_file(back) == data) << "openssl enc -d does not read our ciphertext";

    const Outcome dec = run(decrypt_file, theirs, back);
    ASSERT_EQ(dec.result, 1) << dec.out << dec.err;
    EXPECT_EQ(dec.out + dec.err, "");
    EXPECT_TRUE(read_file(back) == data) << "decrypt_file does not read openssl's ciphertext";
  }
}

TEST(FileCipher, DecryptFinalFailuresReportAndReturnZero) {
  ScratchDir dir;
  const std::string plain = dir.file("plain");
  const std::string cipher = dir.file("cipher");
  const std::string out = dir.file("out");
  write_file(plain, t42::test::random_bytes(100, 3));
  ASSERT_EQ(run(encrypt_file, plain, cipher).result, 1);
  const Bytes good = read_file(cipher);  // 112 bytes
  Bytes other_key = key();
  other_key[0] ^= 1;

  // Of the 7 blocks in good, 6 are written before the final step, which holds back the last for
  // its padding. Cut to 111 bytes, the input still has 6 whole blocks and 15 bytes that form none.
  // A wrong key passes the padding check about once in 256, so another key or other data here
  // could turn that case into a success.
  const struct {
    const char *name;
    Bytes input;
    Bytes key;
    std::size_t output_size;  // everything but the last block
  } cases[] = {
      {"empty", {}, key(), 0},
      {"not a multiple of 16", Bytes(good.begin(), good.end() - 1), key(), 96},
      {"wrong key", good, other_key, 96},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cipher, c.input);
    const Outcome r = run(decrypt_file, cipher, out, c.key);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "error in decrypt final: 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out).size(), c.output_size);
  }
}

TEST(FileCipher, FileThatCannotBeOpenedReportsOnStderr) {
  ScratchDir dir;
  const std::string plain = dir.file("plain");
  const std::string missing = dir.file("missing");
  const std::string out = dir.file("out");
  // The folders above it do not exist, so the open fails even for root, whom permission bits would
  // not stop.
  const std::string no_dir_out = dir.file("no/such/out");
  write_file(plain, std::string("data"));
  for (const CipherFn fn : {encrypt_file, decrypt_file}) {
    const Outcome no_input = run(fn, missing, out);
    EXPECT_EQ(no_input.result, -1);
    EXPECT_EQ(no_input.err, "No puedo abrir el fichero " + missing + "\n");
    EXPECT_EQ(no_input.out, "");
    EXPECT_FALSE(t42::test::exists(out)) << "the output must not be created";

    const Outcome no_output = run(fn, plain, no_dir_out);
    EXPECT_EQ(no_output.result, -1);
    EXPECT_EQ(no_output.err, "No puedo abrir el fichero " + no_dir_out + "\n");
  }
}

// Opening the output truncates the file the input is read from, so the 1000 bytes are gone before
// the first read. Encryption then sees an empty input and leaves 16 bytes, the same as for the
// empty file.
TEST(FileCipher, SameFileAsInputAndOutputIsEmptiedFirst) {
  ScratchDir dir;
  const std::string path = dir.file("file");
  const std::string empty = dir.file("empty");
  const std::string expected = dir.file("expected");
  write_file(path, t42::test::random_bytes(1000));
  write_file(empty, Bytes{});
  ASSERT_EQ(run(encrypt_file, empty, expected).result, 1);

  EXPECT_EQ(run(encrypt_file, path, path).result, 1);
  EXPECT_EQ(read_file(path), read_file(expected)) << "one block of padding";

  // The 16 bytes in path are a valid ciphertext, yet they too are emptied before being read, and
  // empty input has no final block to decrypt.
  const Outcome dec = run(decrypt_file, path, path);
  EXPECT_EQ(dec.result, 0);
  EXPECT_EQ(dec.out, "error in decrypt final: 0\n");
  EXPECT_TRUE(read_file(path).empty());
}

// A directory opens for reading but every read fails (EISDIR): the stream
// stops without a final block, and the call reports it.
TEST(FileCipher, ReadErrorFailsTheCall) {
  ScratchDir dir;
  const std::string out = dir.file("out");
  for (const CipherFn fn : {encrypt_file, decrypt_file}) {
    const Outcome r = run(fn, dir.path(), out);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "read error: Is a directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(out).empty());
  }
}

// /dev/full accepts the open and fails every write (ENOSPC). A small output
// fails only when the stream is flushed at close; a chunk-sized one fails in
// the write itself. Each failure is reported once.
TEST(FileCipher, WriteErrorFailsTheCall) {
  ScratchDir dir;
  const std::string small = dir.file("small");
  const std::string small_cipher = dir.file("small.enc");
  const std::string large = dir.file("large");
  const std::string large_cipher = dir.file("large.enc");
  write_file(small, t42::test::random_bytes(100));
  write_file(large, t42::test::random_bytes(2 * kMiB + 100));
  ASSERT_EQ(run(encrypt_file, small, small_cipher).result, 1);
  ASSERT_EQ(run(encrypt_file, large, large_cipher).result, 1);
  const std::string line = "write error: No space left on device\n";

  // The large input holds two full 1 MiB chunks, which gives encryption its two lines. The
  // 100-byte input becomes 112 bytes, few enough to wait in the stream's buffer until close.
  const struct {
    const char *name;
    CipherFn fn;
    std::string in;
    std::string err;
  } cases[] = {
      {"encrypt, fails at close", encrypt_file, small, line},
      {"decrypt, fails at close", decrypt_file, small_cipher, line},
      // Encryption reports every failed write and goes on to the end.
      {"encrypt, fails while streaming", encrypt_file, large, line + line},
      // Decryption stops at the first failed write and skips the final step.
      {"decrypt, fails while streaming", decrypt_file, large_cipher, line},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.fn, c.in, "/dev/full");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
