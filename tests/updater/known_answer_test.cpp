// Known answers that the project's own package writer cannot fake (it shares
// the layout and pem2bin with the reader, so a fault common to both would
// pass every round trip): the scrambled key form on known bytes, and a
// package made once with the openssl command line alone (tests/data).
#include <gtest/gtest.h>

#include <string>

#include <t42/crypto.h>
#include "scratch_updater.h"
#include "test_support.h"
#include "updater.h"

namespace {

using t42::test::Bytes;

const std::string kData = T42_TEST_DATA;
// What md5sum prints for tests/data/firmware.img.
constexpr const char *kPassphrase = "184a0279b23bed9af0f76dbb58d483df";

// The whole narration of the frozen package, fixed by hand from its bytes.
const std::string kNarration =
    "Found magic T4V\n"
    "Found ver 1\n"
    "Filesize 286\n"
    "Offset 2158\n"
    "len 1874\n"
    "Private key loaded OK\n"
    "iv: AF9384611A9812BEBFFEA87235953821\n"
    "key: "
    "397E023D70FB82F366E991FC832A43045AD436093E207ED70EA197E84FBC4985"
    "00ACFE0496818CF515C852B68F8501649021A0E04A15A08C566BB1530259C8EC"
    "24889E4DAA42CCBBDD7288F452E67DCA14399B256CFC18D46D035DBD6D78DF02"
    "5DBC47303FE4AE6CC78DC943C19F519BB5CDC69077F7EB1ED20DD7E15BE50D0C"
    "A07895A43DCC824606AE7FF4A7B2EB66257F1E3B527A218B12EE3E2E6BA7242E"
    "D088CC8B0E1615040DD6A890DC767B15517C6F82DAC656A0EB6FA1A0E0FD43E9"
    "066A33F01CB6FC3713CE2042C689FC4293B7D2BD648C457B233512865917D8C0"
    "09F0744A6DCF8782DB92897F59C9EABB057FB4C8C96BB54EF7C776FC18A4A6F0\n"
    "EVP_OpenFinal OK with 14 bytes\n";

// The frozen package and the key block answers hold for K = 0xA5, the
// build's default; a build with another K cannot open the package.
class KnownAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openssl_init(); }
  void SetUp() override {
    if (T42_SCRAMBLE_K != 0xA5) GTEST_SKIP() << "the known answers are for K = 0xA5";
  }
};

TEST_F(KnownAnswer, ScrambleAndUnscrambleKnownBytes) {
  struct Case {
    const char *name;
    std::string text;
    Bytes scrambled;
  };
  const Case cases[] = {
      {"a line", "A\n", {0x9C, 0x00}},
      {"nothing", "", {}},
      {"line feeds only", "\n\n", {0x00, 0x00}},
      {"PEM characters", "-0aZ+/= ", {0x88, 0x8B, 0xBC, 0xB5, 0x86, 0x8A, 0x98, 0x7B}},
      {"bytes above K", "\xA6\xFF", {0x01, 0x5A}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes scrambled(c.text.size());
    EXPECT_EQ(pem2bin(c.text.c_str(), scrambled.data()), static_cast<int>(c.text.size()));
    EXPECT_EQ(t42::test::hex(scrambled), t42::test::hex(c.scrambled));

    std::string text(c.scrambled.size() + 1, '?');
    EXPECT_EQ(bin2pem(c.scrambled.data(), static_cast<int>(c.scrambled.size()), text.data()),
              static_cast<int>(c.scrambled.size()));
    EXPECT_EQ(text, c.text + '\0');
  }
}

// The key block that tr wrote is the key file as pem2bin scrambles it.
TEST_F(KnownAnswer, TheFrozenKeyBlockIsTheKeyFileScrambled) {
  const std::string pem = t42::test::read_text(kData + "/package-key.pem");
  const Bytes package = t42::test::read_file(kData + "/known-answer.dat");
  ASSERT_EQ(pem.size(), 1874U);
  Bytes scrambled(pem.size());
  pem2bin(pem.c_str(), scrambled.data());
  EXPECT_TRUE(Bytes(package.begin() + 12, package.begin() + 12 + 1874) == scrambled);
}

TEST_F(KnownAnswer, ExtractionOpensTheFrozenPackageByteForByte) {
  const t42::test::ScratchDir dir;
  const std::string out = dir.file("updater.tar");
  int result = 2;
  const auto io = t42::test::capture([&] {
    result = extract_update_file((kData + "/known-answer.dat").c_str(), out.c_str(), kPassphrase);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(io.out, kNarration);
  EXPECT_EQ(io.err, "");
  EXPECT_EQ(t42::test::read_text(out), t42::test::read_text(kData + "/payload.txt"));
}

// The program derives the passphrase from the firmware image itself.
TEST_F(KnownAnswer, TheProgramOpensTheFrozenPackageWithItsFirmwareImage) {
  const t42::test::ScratchUpdaterLock lock;
  t42::test::write_file(t42::test::kScratchFirmware, t42::test::read_file(kData + "/firmware.img"));
  t42::test::write_file(t42::test::kScratchPackage,
                        t42::test::read_file(kData + "/known-answer.dat"));

  const auto run = t42::test::run_target_program({t42::test::kScratchUpdater});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kNarration);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(t42::test::read_text(t42::test::kScratchPayload),
            t42::test::read_text(kData + "/payload.txt"));
  EXPECT_FALSE(t42::test::exists(t42::test::kScratchPackage));
}

}  // namespace
