/*
 * Checks the toolkit's signatures over buffers and files, first between its own forms and then
 * against the openssl command. The helpers cut a signature to the length the call reported and
 * return it with the result, so the tests can compare whole signatures byte by byte. That
 * comparison relies on the same key and data giving the same signature each time. Signing is
 * expected to return the signature's length and verifying to return 1, with -1 for the failures
 * tried here.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstddef>
#include <string>

#include <t42/crypto.h>
#include "crypto/ossl.h"
#include "test_support.h"

namespace {

using t42::test::Bytes;
using t42::test::capture;
using t42::test::read_file;
using t42::test::ScratchDir;
using t42::test::test_key;
using t42::test::write_file;

// The sig is empty when signing failed, so bytes of an unfinished buffer never pass for a
// signature.
struct Signed {
  int result;
  Bytes sig;
};

Signed sign_bytes(const Bytes &data, EVP_PKEY *key = test_key()) {
  // The sign call is told no buffer size, so the room must suffice beforehand: 512 bytes hold a
  // signature by an RSA key of up to 4096 bits.
  Bytes sig(512, 0);
  unsigned int len = 0;
  const int result = sign_data(key, data.data(), static_cast<int>(data.size()), sig.data(), &len);
  // The length comes back twice, as the result and through len; both must agree whenever signing
  // succeeded.
  if (result > 0) {
    EXPECT_EQ(static_cast<int>(len), result);
  }
  sig.resize(result > 0 ? len : 0);
  return {result, sig};
}

Signed sign_path(const std::string &path, EVP_PKEY *key = test_key()) {
  Bytes sig(512, 0);
  unsigned int len = 0;
  const int result = sign_file(key, path.c_str(), sig.data(), &len);
  if (result > 0) {
    EXPECT_EQ(static_cast<int>(len), result);
  }
  sig.resize(result > 0 ? len : 0);
  return {result, sig};
}

int verify_bytes(const Bytes &data, const Bytes &sig, EVP_PKEY *key = test_key()) {
  return verify_data(key, data.data(), static_cast<int>(data.size()), sig.data(),
                     static_cast<unsigned int>(sig.size()));
}

int verify_path(const std::string &path, const Bytes &sig, EVP_PKEY *key = test_key()) {
  return verify_file(key, path.c_str(), sig.data(), static_cast<unsigned int>(sig.size()));
}

// The public half alone, as a verifier would load it.
t42::ossl::PkeyPtr public_only(EVP_PKEY *key) {
  // BIO_new_mem_buf reads the text in place without copying it, so pem must live longer than bio;
  // declaring it first ensures that.
  const std::string pem = t42::test::public_pem(key);
  t42::ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return t42::ossl::PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Sizes around the 512-byte reads of the file forms; file and buffer forms
// sign the same digest and accept each other's signatures.
TEST(Signature, FileAndBufferFormsAgree) {
  ScratchDir dir;
  const std::string path = dir.file("data");
  const auto pub = public_only(test_key());
  // 511 ends within the first read, 512 fills it exactly and 513 leaves one byte for a second.
  // 100000 is 195 full reads and 160 bytes more, and 0 signs the digest of no data.
  for (const std::size_t size : {0U, 1U, 511U, 512U, 513U, 100000U}) {
    SCOPED_TRACE(size);
    const Bytes data = t42::test::random_bytes(size, static_cast<unsigned>(size) + 1);
    write_file(path, data);

    const Signed from_buffer = sign_bytes(data);
    const Signed from_file = sign_path(path);
    ASSERT_EQ(from_buffer.result, 256);
    ASSERT_EQ(from_file.result, 256);
    EXPECT_EQ(from_file.sig, from_buffer.sig);

    // Crossed on purpose: the buffer check gets the file's signature and the file check gets the
    // buffer's, with a key that holds no private part.
    EXPECT_EQ(verify_bytes(data, from_file.sig, pub.get()), 1);
    EXPECT_EQ(verify_path(path, from_buffer.sig, pub.get()), 1);
  }
}

TEST(Signature, RejectsTamperingAndPrintsTheErrorQueue) {
  const Bytes data = t42::test::random_bytes(1000);
  const Bytes sig = sign_bytes(data).sig;
  Bytes changed_data = data;
  // Flipping the lowest bit changes the byte whatever its random value was.
  changed_data[500] ^= 1;
  Bytes changed_sig = sig;
  changed_sig[100] ^= 1;
  const Bytes short_sig(sig.begin(), sig.end() - 1);

  // The cases hold references to the byte strings above, which stay alive for the whole test.
  const struct {
    const char *name;
    const Bytes &data;
    const Bytes &sig;
    EVP_PKEY *key;
  } cases[] = {
      {"one data byte changed", changed_data, sig, test_key()},
      {"one signature byte changed", data, changed_sig, test_key()},
      {"signature one byte short", data, short_sig, test_key()},
      {"another key pair", data, sig, test_key(1)},
  };
  ScratchDir dir;
  const std::string path = dir.file("data");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so that both forms judge the same bytes.
    write_file(path, c.data);
    int from_buffer = 0;
    int from_file = 0;
    const auto out = capture([&] {
      from_buffer = verify_bytes(c.data, c.sig, c.key);
      from_file = verify_path(path, c.sig, c.key);
    });
    // A plain mismatch gives -1 and not 0, and -1 counts as true in a condition; callers have to
    // compare the result with 1.
    EXPECT_EQ(from_buffer, -1);
    EXPECT_EQ(from_file, -1);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err, "") << "the error queue goes to standard error";
  }
}

TEST(Signature, SigningWithAPublicKeyFails) {
  const auto pub = public_only(test_key());
  // Starts with the result 0, so the -1 expected below can only come from the call.
  Signed s{};
  const auto out = capture([&] { s = sign_bytes(Bytes{'x'}, pub.get()); });
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err, "");
}

// A missing file fails silently; a directory opens but every read fails
// (EISDIR), which must fail the call, with the read error printed, instead of
// signing no data.
TEST(Signature, FileThatCannotBeReadFails) {
  ScratchDir dir;
  // A genuine signature of no data: if the failed read of the directory were taken for the end of
  // an empty file, verify_path would accept it and return 1.
  const Bytes empty_sig = sign_bytes(Bytes{}).sig;
  const std::string read_error = "read error: Is a directory\n";
  const struct {
    const char *name;
    std::string path;
    std::string err;  // for each of the two calls
  } cases[] = {{"missing", dir.file("missing"), ""}, {"directory", dir.path(), read_error}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int signed_result = 0;
    int verified = 0;
    const auto out = capture([&] {
      signed_result = sign_path(c.path).result;
      verified = verify_path(c.path, empty_sig);
    });
    EXPECT_EQ(signed_result, -1);
    EXPECT_EQ(verified, -1);
    EXPECT_EQ(out.out, "");
    // Signing and verifying print the read error once each, hence the doubled text; for the
    // missing file both halves are empty.
    EXPECT_EQ(out.err, c.err + c.err);
  }
}

// The two digests of the toolkit, by their openssl dgst option.
struct DigestForms {
  const char *option;
  int (*sign_buffer)(EVP_PKEY *, const unsigned char *, int, unsigned char *, unsigned int *);
  int (*sign_path)(EVP_PKEY *, const char *, unsigned char *, unsigned int *);
  int (*verify_path)(EVP_PKEY *, const char *, const unsigned char *, unsigned int);
};
// SHA-1 has to stay first: the crossed check in the test below uses kDigests[0] as the SHA-1 side.
constexpr DigestForms kDigests[] = {
    {"-sha1", sign_data, sign_file, verify_file},
    {"-sha256", sign_data_sha256, sign_file_sha256, verify_file_sha256},
};

// openssl dgst -sha1 -sign (or -sha256 -sign) writes the same bytes as the
// matching forms, and each side verifies what the other signed; the buffer
// and file forms agree, and neither digest accepts the other's signature.
TEST(Signature, InteroperatesWithOpensslDgst) {
  ScratchDir dir;
  const std::string priv = dir.file("key.pem");
  const std::string pub = dir.file("pub.pem");
  const std::string data_path = dir.file("data");
  const std::string theirs = dir.file("theirs.sig");
  const std::string ours = dir.file("ours.sig");
  // Written with an empty passphrase, since the openssl runs below are given none.
  write_file(priv, t42::test::private_pem(test_key(), ""));
  write_file(pub, t42::test::public_pem(test_key()));
  const Bytes data = t42::test::random_bytes(70000, 5);
  write_file(data_path, data);
  const auto pub_key = public_only(test_key());

  // Empty in the first round, so the crossed check waits for the second, when it holds the SHA-1
  // signature.
  Bytes previous;
  for (const DigestForms &digest : kDigests) {
    SCOPED_TRACE(digest.option);
    const auto signed_by_openssl =
        t42::test::run_process({"/usr/bin/env", "openssl", "dgst", digest.option, "-sign", priv,
                                "-out", theirs, data_path});
    ASSERT_EQ(signed_by_openssl.status, 0) << signed_by_openssl.err;
    Bytes sig(512, 0);
    unsigned int len = 0;
    ASSERT_EQ(digest.sign_path(test_key(), data_path.c_str(), sig.data(), &len), 256);
    ASSERT_EQ(len, 256U);
    sig.resize(len);
    // Equal bytes are a stronger claim than a signature that verifies: key, digest and padding
    // must all be the same on both sides.
    EXPECT_EQ(sig, read_file(theirs));
    Bytes from_buffer(512, 0);
    ASSERT_EQ(digest.sign_buffer(test_key(), data.data(), static_cast<int>(data.size()),
                                 from_buffer.data(), &len),
              256);
    from_buffer.resize(len);
    EXPECT_EQ(from_buffer, sig);
    EXPECT_EQ(digest.verify_path(pub_key.get(), data_path.c_str(), sig.data(), len), 1);

    // The other direction: openssl checks the toolkit's signature with the public key file alone.
    write_file(ours, sig);
    const auto verified = t42::test::run_process({"/usr/bin/env", "openssl", "dgst", digest.option,
                                                  "-verify", pub, "-signature", ours, data_path});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "Verified OK\n");

    if (!previous.empty()) {
      // The SHA-1 signature under the SHA-256 check, and the reverse.
      int crossed = 0;
      // Captured only to keep the expected error lines out of the test's output; the text is not
      // looked at.
      capture([&] {
        crossed = digest.verify_path(pub_key.get(), data_path.c_str(), previous.data(),
                                     static_cast<unsigned int>(previous.size())) +
                  kDigests[0].verify_path(pub_key.get(), data_path.c_str(), sig.data(), len);
      });
      // Both checks must refuse, -1 and -1; a single acceptance would make the sum 1 - 1 = 0.
      EXPECT_EQ(crossed, -2);
    }
    previous = sig;
  }
}

}  // namespace
