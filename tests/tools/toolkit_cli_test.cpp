/*
 * Runs t42tool's cipher, signature and Base32 commands as separate processes and holds their
 * results against those of the library called in the test process. Inputs go into a scratch
 * folder, argument lists go through tool(), and the exit status, the streams and the files written
 * are checked. Status 1 means failed work and 2 wrong usage, and the tables of cases keep the two
 * apart. The output of failing cipher and signature commands is also searched for the keys and
 * passphrases in use. The Base32 tests place their input around the tool's piece size, so that
 * groups are split between two pieces.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include <t42/crypto.h>
#include "test_support.h"

namespace {

using t42::test::Bytes;
using t42::test::ProcessResult;
using t42::test::read_file;
using t42::test::ScratchDir;
using t42::test::write_file;

// The tool reads Base32 text in pieces of this many characters.
constexpr std::size_t kDecodePiece = std::size_t{8} * 16384;

// Standard input is /dev/null unless a test names a file, so a command that reads it meets the end
// at once instead of waiting.
ProcessResult tool(std::vector<std::string> args, const std::string &stdin_path = "/dev/null") {
  args.insert(args.begin(), T42TOOL_PATH);
  return t42::test::run_target_program(args, stdin_path);
}

std::string trace(const ProcessResult &r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

TEST(ToolkitCli, EveryCommandHasHelpThatStatesTheExitStatus) {
  for (const std::string command :
       {"pack", "inspect", "encrypt", "decrypt", "sign", "verify", "base32"}) {
    SCOPED_TRACE(command);
    const auto r = tool({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: t42tool " + command, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 on success, 1 when the work fails, 2 on a usage error"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// encrypt_file() makes a reference in this process, and each way of giving the key must yield the
// same ciphertext, byte for byte. Decrypting with the same key arguments must then return the
// input.
TEST(ToolkitCli, EncryptsAndDecryptsWithEachKeyForm) {
  ScratchDir dir;
  const Bytes key = t42::test::random_bytes(32, 11);
  const std::string hex = t42::test::hex(key);
  std::string upper = hex;
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string plain = dir.file("plain");
  const std::string reference = dir.file("reference");
  const std::string cipher = dir.file("cipher");
  const std::string back = dir.file("back");
  const std::string key_file = dir.file("key");
  const Bytes data = t42::test::random_bytes(100003, 12);
  write_file(plain, data);
  ASSERT_EQ(encrypt_file(key.data(), plain.c_str(), reference.c_str()), 1);

  // The hex files end in "\n" or "\r\n", which must not count as part of the key. The raw file is
  // the 32 key bytes with nothing after them.
  const struct {
    const char *name;
    std::string file_content;  // empty: the key goes on the command line
  } cases[] = {{"--key", ""},
               {"raw key file", std::string(key.begin(), key.end())},
               {"hex key file", hex + "\n"},
               {"upper-case hex key file", upper + "\r\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> key_args{"--key", hex};
    if (!c.file_content.empty()) {
      write_file(key_file, c.file_content);
      key_args = {"--key-file", key_file};
    }
    auto args = key_args;
    args.insert(args.begin(), "encrypt");
    args.insert(args.end(), {"--in", plain, "--out", cipher});
    const auto enc = tool(args);
    ASSERT_EQ(enc.status, 0) << trace(enc);
    EXPECT_EQ(enc.out + enc.err, "");
    EXPECT_TRUE(read_file(cipher) == read_file(reference));

    args = key_args;
    args.insert(args.begin(), "decrypt");
    args.insert(args.end(), {"--in", cipher, "--out", back});
    const auto dec = tool(args);
    ASSERT_EQ(dec.status, 0) << trace(dec);
    EXPECT_TRUE(read_file(back) == data);
  }
}

TEST(ToolkitCli, CipherFailuresExitNonZeroAndNeverShowTheKey) {
  ScratchDir dir;
  const std::string hex = t42::test::hex(t42::test::random_bytes(32, 21));
  const std::string other = t42::test::hex(t42::test::random_bytes(32, 22));
  const std::string plain = dir.file("plain");
  const std::string cipher = dir.file("cipher");
  const std::string out = dir.file("out");
  const std::string short_key = dir.file("short.key");
  const std::string text_key = dir.file("text.key");
  write_file(plain, t42::test::random_bytes(1000, 23));
  write_file(short_key, t42::test::random_bytes(31, 24));
  // 64 characters, the right length for a hex key, but the last is not a hex digit, so only a
  // check of the digits can reject it.
  write_file(text_key, hex.substr(0, 63) + "g\n");
  ASSERT_EQ(tool({"encrypt", "--key", hex, "--in", plain, "--out", cipher}).status, 0);

  const struct {
    const char *name;
    std::vector<std::string> args;
    // The same kind of mistake gives 2 on the command line and 1 inside a key file: 63 digits
    // after --key are wrong usage, a 31-byte key file is failed work.
    int status;  // 2 for a usage error
  } cases[] = {
      {"63 hex digits", {"encrypt", "--key", hex.substr(1), "--in", plain, "--out", out}, 2},
      {"not hex", {"encrypt", "--key", hex.substr(1) + "x", "--in", plain, "--out", out}, 2},
      {"two keys",
       {"encrypt", "--key", hex, "--key-file", text_key, "--in", plain, "--out", out},
       2},
      {"no key", {"encrypt", "--in", plain, "--out", out}, 2},
      {"31-byte key file", {"encrypt", "--key-file", short_key, "--in", plain, "--out", out}, 1},
      {"bad hex key file", {"encrypt", "--key-file", text_key, "--in", plain, "--out", out}, 1},
      {"no --out", {"encrypt", "--key", hex, "--in", plain}, 2},
      {"missing input", {"encrypt", "--key", hex, "--in", dir.file("none"), "--out", out}, 1},
      {"wrong key", {"decrypt", "--key", other, "--in", cipher, "--out", out}, 1},
      {"not ciphertext", {"decrypt", "--key", hex, "--in", plain, "--out", out}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << trace(r);
    EXPECT_NE(r.err.find("t42tool " + c.args[0] + ": "), std::string::npos) << r.err;
    // The cut keys are searched for as well: a message quoting the 63 digits that a case passed
    // would not contain the whole key.
    for (const std::string &secret : {hex, other, hex.substr(0, 63), hex.substr(1)}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "the key was shown";
    }
  }
}

TEST(ToolkitCli, SignsAndVerifies) {
  ScratchDir dir;
  const std::string passphrase = "correct horse";
  const std::string priv = dir.file("key.pem");
  const std::string pub = dir.file("pub.pem");
  const std::string other_pub = dir.file("other.pem");
  const std::string pass_file = dir.file("pass");
  const std::string data_path = dir.file("data");
  const std::string changed = dir.file("changed");
  const std::string sig = dir.file("data.sig");
  const std::string sig2 = dir.file("data2.sig");
  write_file(priv, t42::test::private_pem(t42::test::test_key(), passphrase));
  write_file(pub, t42::test::public_pem(t42::test::test_key()));
  write_file(other_pub, t42::test::public_pem(t42::test::test_key(1)));
  write_file(pass_file, passphrase + "\n");
  const Bytes data = t42::test::random_bytes(5000, 31);
  write_file(data_path, data);
  Bytes other_data = data;
  // Flips one bit of the last byte, so verify has to read the data to its end to notice.
  other_data[4999] ^= 1;
  write_file(changed, other_data);

  const auto signed_r =
      tool({"sign", "--key", priv, "--passphrase", passphrase, "--in", data_path, "--out", sig});
  ASSERT_EQ(signed_r.status, 0) << trace(signed_r);
  // Signing in this process gives the reference for both ways to pass the passphrase. Comparing
  // bytes works because the same key and data give the same 256-byte signature.
  Bytes expected(256);
  unsigned int len = 0;
  ASSERT_EQ(sign_data(t42::test::test_key(), data.data(), static_cast<int>(data.size()),
                      expected.data(), &len),
            256);
  EXPECT_EQ(read_file(sig), expected);

  const auto from_file = tool(
      {"sign", "--key", priv, "--passphrase-file", pass_file, "--in", data_path, "--out", sig2});
  ASSERT_EQ(from_file.status, 0) << trace(from_file);
  EXPECT_EQ(read_file(sig2), expected);

  const auto verified = tool({"verify", "--key", pub, "--in", data_path, "--sig", sig});
  EXPECT_EQ(verified.status, 0) << trace(verified);
  EXPECT_EQ(verified.out, "signature valid\n");

  // --digest sha256 signs and checks the SHA-256 digest; sha1 is the default,
  // and a signature is valid under its own digest only.
  const std::string sig256 = dir.file("data.sig256");
  const auto signed256 = tool({"sign", "--key", priv, "--passphrase", passphrase, "--digest",
                               "sha256", "--in", data_path, "--out", sig256});
  ASSERT_EQ(signed256.status, 0) << trace(signed256);
  ASSERT_EQ(sign_data_sha256(t42::test::test_key(), data.data(), static_cast<int>(data.size()),
                             expected.data(), &len),
            256);
  EXPECT_EQ(read_file(sig256), expected);
  // A signature checked under the other digest is failed work (1); a digest name that is not known
  // is wrong usage (2). "SHA256" in capitals is refused too, and with 2 although no passphrase is
  // given, which by itself gives 1 in the table below.
  const struct {
    std::vector<std::string> args;
    int status;
  } digests[] = {
      {{"verify", "--key", pub, "--digest", "sha256", "--in", data_path, "--sig", sig256}, 0},
      {{"verify", "--key", pub, "--digest", "sha1", "--in", data_path, "--sig", sig}, 0},
      {{"verify", "--key", pub, "--in", data_path, "--sig", sig256}, 1},
      {{"verify", "--key", pub, "--digest", "sha256", "--in", data_path, "--sig", sig}, 1},
      {{"verify", "--key", pub, "--digest", "md5", "--in", data_path, "--sig", sig}, 2},
      {{"sign", "--key", priv, "--digest", "SHA256", "--in", data_path, "--out", sig2}, 2},
  };
  for (const auto &c : digests) {
    SCOPED_TRACE(c.args[4] + " " + c.args[c.args.size() - 1]);
    EXPECT_EQ(tool(c.args).status, c.status);
  }

  // The rows that pass the scratch folder as data use a path that can be opened but not read, so
  // the failure comes from reading. A missing passphrase counts as failed work, not as wrong
  // usage.
  const struct {
    const char *name;
    std::vector<std::string> args;
  } failures[] = {
      {"changed data", {"verify", "--key", pub, "--in", changed, "--sig", sig}},
      {"another key", {"verify", "--key", other_pub, "--in", data_path, "--sig", sig}},
      {"missing signature", {"verify", "--key", pub, "--in", data_path, "--sig", dir.file("no")}},
      {"unreadable data", {"verify", "--key", pub, "--in", dir.path(), "--sig", sig}},
      {"wrong passphrase",
       {"sign", "--key", priv, "--passphrase", "wrong horse", "--in", data_path, "--out", sig2}},
      {"no passphrase", {"sign", "--key", priv, "--in", data_path, "--out", sig2}},
      {"unreadable input",
       {"sign", "--key", priv, "--passphrase", passphrase, "--in", dir.path(), "--out", sig2}},
  };
  for (const auto &c : failures) {
    SCOPED_TRACE(c.name);
    const auto r = tool(c.args);
    EXPECT_EQ(r.status, 1) << trace(r);
    EXPECT_NE(r.err.find("t42tool " + c.args[0] + ": "), std::string::npos) << r.err;
    // "horse" is in both the right and the wrong passphrase, so one search covers both.
    EXPECT_EQ((r.out + r.err).find("horse"), std::string::npos) << "the passphrase was shown";
  }
}

// Base32 text of the data with a run of separators after every group, of
// varying lengths, so that piece boundaries fall inside groups and inside
// separator runs.
std::string spread(const std::string &text) {
  // The runs are 0, 1, 2, 3 and 13 characters long, so five groups and their runs take 40 + 19 =
  // 59. A piece of 131072 characters leaves a remainder of 33, so the first one ends six symbols
  // into a group; the second ends at 66 - 59 = 7, inside another.
  static const std::string runs[] = {"", "\n", "\r\n", " \t\\", std::string(13, ' ')};
  std::string result;
  for (std::size_t i = 0; i < text.size(); i += 8) {
    result += text.substr(i, 8);
    result += runs[(i / 8) % 5];
  }
  return result;
}

TEST(ToolkitCli, Base32StreamsInputOfAnySizeInPieces) {
  ScratchDir dir;
  const Bytes data = t42::test::random_bytes(1000003, 41);  // many pieces, a short last group
  // 200000 whole groups of five bytes give 1600000 symbols; the 9 more hold the group for the last
  // three bytes and one spare character.
  std::string text(data.size() / 5 * 8 + 9, '\0');
  int symbols = 0;
  base32_encode(data.data(), static_cast<int>(data.size()), text.data(), &symbols);
  text.resize(static_cast<std::size_t>(symbols));
  // Decoding returns whole groups of five bytes, so the short last group comes back filled with
  // zeros: 1000003 bytes become 1000005.
  Bytes padded = data;
  padded.resize((data.size() + 4) / 5 * 5, 0);

  const std::string data_path = dir.file("data");
  const std::string text_path = dir.file("text");
  const std::string spread_path = dir.file("spread");
  write_file(data_path, data);
  write_file(text_path, text);
  write_file(spread_path, spread(text));

  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "file argument");
    const auto run = [&](const std::string &mode, const std::string &path) {
      return from_stdin ? tool({"base32", mode}, path) : tool({"base32", mode, path});
    };
    const auto encoded = run("encode", data_path);
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_TRUE(encoded.out == text);

    for (const std::string &path : {text_path, spread_path}) {
      const auto decoded = run("decode", path);
      ASSERT_EQ(decoded.status, 0) << decoded.err;
      EXPECT_TRUE(decoded.out == std::string(padded.begin(), padded.end()));
    }
  }
}

// Groups that straddle the end of the first piece: the four spaces in front
// shift every group so that the piece ends four symbols into one.
TEST(ToolkitCli, Base32JoinsGroupsAcrossPiecesExactly) {
  const std::string body(kDecodePiece - 8, 'A');  // whole groups of zero bits
  // Four spaces, 131064 letters and "MZXW" make 131072 characters, exactly one piece, so each tail
  // below starts the second piece with four symbols of the group still to come.
  const std::string head = "    " + body + "MZXW";
  // A line break is accepted between groups, as in the first case, but not inside one, even where
  // the piece ends. The other two show that lower case and "=" are refused.
  const struct {
    const char *name;
    std::string tail;
    bool valid;
  } cases[] = {
      {"group across the boundary", "6YTB\nMFRGG", true},
      {"separator at the boundary inside the group", "\n6YTBMFRGG", false},
      {"lower case in the second piece", "6YTBmfrggaaa", false},
      {"padding", "6YTBMFRGG===", false},
  };
  ScratchDir dir;
  const std::string path = dir.file("text");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, head + c.tail);
    const auto r = tool({"base32", "decode", path});
    if (c.valid) {
      ASSERT_EQ(r.status, 0) << r.err;
      // The 16383 groups of "A" give 81915 zero bytes. "MZXW6YTB" decodes to "fooba" and "MFRGG"
      // to "abc", filled up with two zeros to five bytes.
      EXPECT_EQ(r.out, std::string(body.size() / 8 * 5, '\0') + "foobaabc" + std::string(2, '\0'));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("t42tool base32: invalid input"), std::string::npos) << r.err;
    }
  }
}

// A missing or unknown mode and a second path are wrong usage, a file that does not exist is
// failed work. Standard output stays empty in each case.
TEST(ToolkitCli, Base32UsageErrors) {
  ScratchDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"base32"}, 2},
               {{"base32", "reverse"}, 2},
               {{"base32", "encode", dir.file("missing")}, 1},
               {{"base32", "decode", "a", "b"}, 2}};
  for (const auto &[args, status] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = tool(args);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("t42tool base32: ", 0), 0u) << r.err;
  }
}

}  // namespace
