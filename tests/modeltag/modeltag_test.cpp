/*
 * Runs one program with three argument lists and compares its complete standard output and
 * standard error.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(Modeltag, PrintsTheTagAndALineFeedWhateverTheArguments) {
  const std::vector<std::vector<std::string>> invocations = {
      {MODELTAG_PATH}, {MODELTAG_PATH, "--help"}, {MODELTAG_PATH, "a", "b c", ""}};
  for (const auto &argv : invocations) {
    // Sizes 1, 2 and 4 identify the failing invocation.
    SCOPED_TRACE(argv.size());
    const auto result = t42::test::run_target_program(argv);
    EXPECT_EQ(result.out, "@T42VANE@\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
