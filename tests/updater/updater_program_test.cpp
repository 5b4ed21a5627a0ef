// updater_t42vane as a whole process. The program under test has its three
// paths fixed in the shared scratch folder of the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "package_samples.h"
#include "package_writer.h"
#include "scratch_updater.h"
#include "secret.h"
#include "test_support.h"

namespace {

namespace pkg = t42::package;
using t42::test::Bytes;

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override { lock_.emplace(); }

  // The firmware image and the passphrase the unit derives from it.
  static std::string install_firmware(unsigned seed) {
    t42::test::write_file(SCRATCH_FIRMWARE, t42::test::random_bytes(300000, seed));
    t42::SecretString passphrase;
    if (!pkg::firmware_passphrase(SCRATCH_FIRMWARE, passphrase).empty()) {
      throw std::runtime_error("cannot digest the firmware image");
    }
    return passphrase.str();
  }

  static Bytes install_package(const Bytes &package) {
    t42::test::write_file(SCRATCH_PACKAGE, package);
    return package;
  }

  static t42::test::ProcessResult run_updater() {
    return t42::test::run_target_program({SCRATCH_UPDATER});
  }

  std::optional<t42::test::ScratchUpdaterLock> lock_;
};

TEST_F(UpdaterProgram, UnpacksThePackageAndDeletesIt) {
  const std::string passphrase = install_firmware(1);
  const Bytes payload = t42::test::random_bytes(200003, 2);
  const Bytes package = install_package(t42::test::make_package(payload, passphrase));

  const auto result = run_updater();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, t42::test::success_lines(package, payload.size()));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(t42::test::read_file(SCRATCH_PAYLOAD) == payload) << "payload differs";
  EXPECT_FALSE(t42::test::exists(SCRATCH_PACKAGE));
}

TEST_F(UpdaterProgram, WithoutAPackageReportsItAndWritesNothing) {
  install_firmware(1);
  const auto result = run_updater();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Error opening input file\n");
  EXPECT_FALSE(t42::test::exists(SCRATCH_PAYLOAD));
}

TEST_F(UpdaterProgram, DeletesAFailingPackageAllTheSame) {
  const std::string passphrase = install_firmware(1);
  const Bytes good = t42::test::make_package(t42::test::random_bytes(5000, 3), passphrase);
  const t42::test::PackageLayout layout(good);

  struct Case {
    const char *name;
    Bytes package;
    std::string out;
    bool payload_left;  // empty, as an early failure leaves it
  };
  const Bytes other_firmware =
      t42::test::make_package(t42::test::random_bytes(5000, 3), "ffffffffffffffffffffffffffffffff");
  const Bytes truncated = t42::test::slice(good, 0, good.size() - 1);
  const Case cases[] = {
      {"packed for another firmware", other_firmware,
       t42::test::header_lines(other_firmware) +
           "Error cargando clave\nError loading private key\n",
       true},
      {"payload cut short", truncated, t42::test::opening_lines(truncated) + "Error in OpenFinal\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    install_package(c.package);
    std::filesystem::remove(SCRATCH_PAYLOAD);

    const auto result = run_updater();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_FALSE(t42::test::exists(SCRATCH_PACKAGE));
    EXPECT_EQ(t42::test::exists(SCRATCH_PAYLOAD), c.payload_left);
    if (c.payload_left) {
      EXPECT_EQ(t42::test::read_text(SCRATCH_PAYLOAD), "");
    }
  }
}

TEST_F(UpdaterProgram, WithoutItsFirmwareImageTheKeyStaysShut) {
  const Bytes package = install_package(
      t42::test::make_package(t42::test::random_bytes(100, 4), "0123456789abcdef0123456789abcdef"));

  const auto result = run_updater();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            t42::test::header_lines(package) + "Error cargando clave\nError loading private key\n");
  EXPECT_NE(result.err.find("firmware.img"), std::string::npos) << "md5sum's complaint";
  EXPECT_FALSE(t42::test::exists(SCRATCH_PACKAGE));
  EXPECT_EQ(t42::test::read_text(SCRATCH_PAYLOAD), "");
}

}  // namespace
