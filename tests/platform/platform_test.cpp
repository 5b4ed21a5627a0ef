// What differs between the 64-bit build host and the 32-bit ARM unit. Built
// natively these tests check the host's values; cross-built they run under
// qemu-arm and check the unit's, which proves the suite really runs as ARM
// code there.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

namespace {

struct Target {
  const char *name;
  std::size_t int_size;
  std::size_t long_size;
  std::size_t clock_size;
  std::size_t time_size;
  std::size_t off_size;
  long init_module_nr;
};

#if defined(__arm__) && defined(__ARM_EABI__) && defined(__ARM_PCS_VFP)
constexpr Target kTarget{"armhf", 4, 4, 4, 4, 4, 128};
#elif defined(__x86_64__)
constexpr Target kTarget{"x86_64", 4, 8, 8, 8, 8, 175};
#elif defined(__aarch64__)
constexpr Target kTarget{"aarch64", 4, 8, 8, 8, 8, 105};
#else
#error "unknown build target: add its row to this test"
#endif

TEST(Platform, TypeWidthsAndSyscallNumbers) {
  SCOPED_TRACE(kTarget.name);
  const struct {
    const char *what;
    std::size_t actual;
    std::size_t expected;
  } cases[] = {
      {"int", sizeof(int), kTarget.int_size},
      {"long", sizeof(long), kTarget.long_size},
      {"clock_t", sizeof(clock_t), kTarget.clock_size},
      {"time_t", sizeof(time_t), kTarget.time_size},
      {"off_t", sizeof(off_t), kTarget.off_size},
      {"void *", sizeof(void *), kTarget.long_size},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_EQ(long{SYS_init_module}, kTarget.init_module_nr);
}

}  // namespace
