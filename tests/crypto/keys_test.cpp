/*
 * Checks the byte form that pem2bin gives PEM text and bin2pem turns back, then the key loaders:
 * those that print their failures and the quiet ones that return them. The loading tests write or
 * hold PEM text made from one test key, load it with the output captured, and compare both the key
 * and the printed text. The failure tests are tables, in which a case pairs a call with what it
 * must report. The last test needs a child process, because it changes the session and the
 * standard streams.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <t42/crypto.h>
#include "crypto/key_loader.h"
#include "crypto/ossl.h"
#include "test_support.h"

namespace {

using t42::test::Bytes;
using t42::test::capture;
using t42::test::ScratchDir;

constexpr const char *kPassphrase = "0123456789abcdef0123456789abcdef";

// Googletest calls SetUp before the first test and TearDown after the last one, so the tests here
// need no library set-up of their own.
class CryptoEnv : public ::testing::Environment {
 public:
  void SetUp() override { openssl_init(); }
  void TearDown() override { openssl_exit(); }
};
// The initialiser runs before main, early enough for the environment to be registered when the
// tests start. Googletest takes ownership of the object, so it must not be deleted here.
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

// The buffer has one byte more than the input, for the terminator that bin2pem writes but does not
// count in its result. It is filled with 0x7f, so a zero in the last place can only come from the
// call; that byte is then dropped to leave the bare text.
std::string unscramble(const Bytes &bin) {
  std::string out(bin.size() + 1, '\x7f');
  EXPECT_EQ(bin2pem(bin.data(), static_cast<int>(bin.size()), out.data()),
            static_cast<int>(bin.size()));
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

TEST(Scramble, EmptyAndZeroBlocks) {
  EXPECT_EQ(unscramble({}), "");
  // A zero byte is the stored form of a line feed, so five zeros must give five line feeds and not
  // an empty string.
  EXPECT_EQ(unscramble(Bytes(5, 0)), "\n\n\n\n\n");
}

TEST(Scramble, RoundTripsEveryKindOfPemText) {
  EVP_PKEY *key = t42::test::test_key();
  // The last text is no real key: it brings a carriage return, a colon, a comma and the signs + /
  // = into the round trip.
  const std::string texts[] = {t42::test::private_pem(key, kPassphrase),
                               t42::test::private_pem(key, ""), t42::test::public_pem(key),
                               "-----BEGIN X-----\r\nProc-Type: 4,ENCRYPTED\nA+/=z09\n"};
  for (const auto &text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // The filling is not zero, so a line feed that pem2bin failed to write would show up as 0xEE
    // in the loop below.
    Bytes bin(text.size(), 0xEE);
    ASSERT_EQ(pem2bin(text.c_str(), bin.data()), static_cast<int>(text.size()));
    // Only line feeds may become zero bytes; the form is as long as the text.
    for (std::size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(bin[i] == 0, text[i] == '\n') << "at " << i;
    }
    EXPECT_EQ(unscramble(bin), text);
  }
}

TEST(Scramble, NegativeLengthOnlyTerminates) {
  // The call gets out + 1, so out[0] is a guard that shows a write in front of the buffer. The
  // null input shows that a negative length must not lead to a read.
  char out[2] = {'x', 'y'};
  EXPECT_EQ(bin2pem(nullptr, -3, out + 1), 0);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(out[1], '\0');
}

struct LoadResult {
  t42::ossl::PkeyPtr key;
  t42::test::Captured output;
};

// Runs one loader with its output captured and hands the key to an owning pointer, so the key is
// freed even when a later check ends the test.
template <typename Load>
LoadResult load(Load &&fn) {
  LoadResult result;
  result.output = capture([&] { result.key.reset(fn()); });
  return result;
}

// EVP_PKEY_eq has negative results too, for keys of different types or an unsupported comparison;
// only 1 means equal, so the result must not be used as a truth value.
bool same_key(EVP_PKEY *a, EVP_PKEY *b) { return EVP_PKEY_eq(a, b) == 1; }

TEST(KeyLoading, GoodKeysFromFilesAndMemory) {
  EVP_PKEY *key = t42::test::test_key();
  ScratchDir dir;
  const std::string priv = t42::test::private_pem(key, kPassphrase);
  const std::string pub = t42::test::public_pem(key);
  t42::test::write_file(dir.file("priv.pem"), priv);
  t42::test::write_file(dir.file("pub.pem"), pub);

  // The lambdas hold references to dir, priv and pub, which must therefore outlive this table.
  const std::function<EVP_PKEY *()> loaders[] = {
      [&] { return load_privkey(dir.file("priv.pem").c_str(), kPassphrase); },
      [&] { return load_privkey_mem(priv.data(), static_cast<int>(priv.size()), kPassphrase); },
      [&] { return load_pubkey(dir.file("pub.pem").c_str()); },
      [&] { return load_pubkey_mem(pub.data(), static_cast<int>(pub.size())); },
      // A negative length: the text is zero-terminated and measured.
      [&] { return load_privkey_mem(priv.c_str(), -1, kPassphrase); },
      [&] { return load_pubkey_mem(pub.c_str(), -1); },
  };
  for (std::size_t i = 0; i < std::size(loaders); ++i) {
    SCOPED_TRACE(i);
    const auto result = load(loaders[i]);
    ASSERT_NE(result.key, nullptr) << result.output.err;
    // The comparison covers the public parts, so the keys from the two public loaders match the
    // full pair as well.
    EXPECT_TRUE(same_key(result.key.get(), key));
    EXPECT_EQ(result.output.out, "");
    EXPECT_EQ(result.output.err, "");
  }
}

TEST(KeyLoading, FailuresPrintTheirMessages) {
  EVP_PKEY *key = t42::test::test_key();
  ScratchDir dir;
  const std::string priv = t42::test::private_pem(key, kPassphrase);
  // Six bytes cut out of the encrypted body: its length is no longer a whole
  // number of cipher blocks, so no key can come out of it. (A flipped byte
  // could land inside a number of the key and still load.)
  std::string damaged = priv;
  // Eight base64 characters carry 8 * 6 = 48 bits, the six bytes. The cut starts just behind a
  // line feed past the middle, so it takes whole groups of four from the start of one line and
  // leaves the header lines alone.
  damaged.erase(damaged.find('\n', damaged.size() / 2) + 1, 8);
  t42::test::write_file(dir.file("priv.pem"), priv);
  t42::test::write_file(dir.file("damaged.pem"), damaged);
  const std::string missing = dir.file("missing.pem");

  struct Case {
    const char *name;
    std::function<EVP_PKEY *()> load;
    // The complete text expected on standard output; the library's own reasons go to standard
    // error.
    const char *message;
    bool error_queue;  // the library's error lines follow on standard error
  };
  const Case cases[] = {
      {"wrong passphrase (memory)",
       [&] { return load_privkey_mem(priv.data(), static_cast<int>(priv.size()), "wrong"); },
       "Error cargando clave\n", true},
      {"wrong passphrase (file)",
       [&] { return load_privkey(dir.file("priv.pem").c_str(), "wrong"); },
       "Error cargando clave\n", true},
      {"null passphrase", [&] { return load_privkey(dir.file("priv.pem").c_str(), nullptr); },
       "Error cargando clave\n", true},
      {"damaged text",
       [&] {
         return load_privkey_mem(damaged.data(), static_cast<int>(damaged.size()), kPassphrase);
       },
       "Error cargando clave\n", true},
      {"damaged file", [&] { return load_privkey(dir.file("damaged.pem").c_str(), kPassphrase); },
       "Error cargando clave\n", true},
      {"private key read as public", [&] { return load_pubkey(dir.file("priv.pem").c_str()); },
       "Error cargando clave\n", true},
      {"empty text", [&] { return load_pubkey_mem("", 0); }, "Error cargando clave\n", true},
      {"missing public file", [&] { return load_pubkey(missing.c_str()); },
       "Error abriendo fichero de clave\n", false},
      {"missing private file", [&] { return load_privkey(missing.c_str(), kPassphrase); },
       "Error abriendo fichero de clave\n", false},
      {"no text", [&] { return load_pubkey_mem(nullptr, 10); }, "Error accediendo datos de clave\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Entries left by an earlier case would otherwise be printed or counted as this one's.
    ERR_clear_error();
    const auto result = load(c.load);
    EXPECT_EQ(result.key, nullptr);
    EXPECT_EQ(result.output.out, c.message);
    // Only the presence of the library's lines is checked, as their wording belongs to OpenSSL.
    if (c.error_queue) {
      EXPECT_NE(result.output.err, "");
    } else {
      EXPECT_EQ(result.output.err, "");
    }
    // A file that cannot be opened leaves the error queue untouched.
    if (std::strcmp(c.message, "Error abriendo fichero de clave\n") == 0) {
      EXPECT_EQ(ERR_peek_error(), 0UL);
    }
  }
}

// The quiet loaders print nothing: a good key comes back, a failure as its
// step with errno or the library's reasons, and the error queue is left empty.
TEST(KeyLoading, QuietLoadersReportInsteadOfPrinting) {
  using t42::crypto::KeyError;
  EVP_PKEY *key = t42::test::test_key();
  ScratchDir dir;
  const std::string priv = t42::test::private_pem(key, kPassphrase);
  const std::string pub = t42::test::public_pem(key);
  t42::test::write_file(dir.file("priv.pem"), priv);
  const std::string missing = dir.file("missing.pem");

  struct Case {
    const char *name;
    std::function<t42::crypto::LoadedKey()> load;
    KeyError error;
    // The errno of a failed open; 0 for the other outcomes, whose cause is no system call.
    int system_error;
    // A part of the reasons; null: none. A wrong passphrase usually fails
    // the PEM decryption ("bad decrypt"), but about once in 256 salts the
    // padding checks out and the key text fails to parse instead.
    const char *reason;
  };
  // The expected reason "error:" is the start common to OpenSSL's error lines, so it fits
  // whichever way a wrong passphrase fails.
  const Case cases[] = {
      {"private key (memory)",
       [&] {
         return t42::crypto::read_privkey_mem(priv.data(), static_cast<int>(priv.size()),
                                              kPassphrase);
       },
       KeyError::kNone, 0, nullptr},
      {"public key (memory)", [&] { return t42::crypto::read_pubkey_mem(pub.c_str(), -1); },
       KeyError::kNone, 0, nullptr},
      {"wrong passphrase (memory)",
       [&] {
         return t42::crypto::read_privkey_mem(priv.data(), static_cast<int>(priv.size()), "wrong");
       },
       KeyError::kNoKey, 0, "error:"},
      {"wrong passphrase (file)",
       [&] { return t42::crypto::read_privkey(dir.file("priv.pem").c_str(), "wrong"); },
       KeyError::kNoKey, 0, "error:"},
      {"private key read as public",
       [&] { return t42::crypto::read_pubkey(dir.file("priv.pem").c_str()); }, KeyError::kNoKey, 0,
       "error:"},
      {"missing file", [&] { return t42::crypto::read_pubkey(missing.c_str()); },
       KeyError::kOpenFile, ENOENT, nullptr},
      {"no text", [&] { return t42::crypto::read_pubkey_mem(nullptr, 10); },
       KeyError::kMemorySource, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    t42::crypto::LoadedKey loaded;
    const auto output = capture([&] { loaded = c.load(); });
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(loaded.error, c.error);
    // A key and an error exclude each other: the pointer is set exactly when the error is kNone.
    EXPECT_EQ(loaded.key != nullptr, c.error == KeyError::kNone);
    if (loaded.key) {
      EXPECT_TRUE(same_key(loaded.key.get(), key));
    }
    EXPECT_EQ(loaded.system_error, c.system_error);
    // A kMemorySource case without a reason reaches neither branch, so the table leaves the text
    // of its reasons open.
    if (c.reason != nullptr) {
      EXPECT_NE(loaded.reasons.find(c.reason), std::string::npos) << loaded.reasons;
    } else if (c.error != KeyError::kMemorySource) {
      EXPECT_EQ(loaded.reasons, "");
    }
    // Holds after failures as well: the quiet loaders move the reasons into their result, so a
    // later call does not find them in the queue.
    EXPECT_EQ(ERR_peek_error(), 0UL);
  }
}

// Without a passphrase the loader must fail rather than ask for one: run it in
// a child with no controlling terminal whose standard input holds the right
// passphrase, which a prompt would read.
TEST(KeyLoading, NeverPromptsForAPassphrase) {
  const std::string priv = t42::test::private_pem(t42::test::test_key(), kPassphrase);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const std::string typed = std::string(kPassphrase) + "\n";
  // The 33 bytes, 32 of passphrase and a line feed, fit into the pipe's buffer, so the write
  // returns although nobody reads yet.
  ASSERT_EQ(::write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(input[1]);
  // Empties the stdio buffers before the process is copied, so that the child holds no second copy
  // of pending test output.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // A child just forked leads no process group, so setsid succeeds and leaves it without a
  // terminal. A prompt would then fall back to standard input, where the right passphrase waits,
  // and a key would come out. The child ends with _exit so that it never goes on into the parent's
  // remaining tests.
  if (pid == 0) {
    ::setsid();
    ::dup2(input[0], STDIN_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    // The text is encrypted and the passphrase null, so a key here could only come from a
    // passphrase read elsewhere; the exit code carries that answer to the parent.
    EVP_PKEY *key = load_privkey_mem(priv.data(), static_cast<int>(priv.size()), nullptr);
    ::_exit(key == nullptr ? 0 : 1);
  }
  ::close(input[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the loader read a passphrase from standard input";
}

}  // namespace
