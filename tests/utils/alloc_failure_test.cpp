// The functions that build a command text, a path or a buffer in memory, run
// while every allocation fails: each returns -1 with errno ENOMEM, changes
// nothing and lets no exception out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>

#include <t42/utils.h>
#include "failing_new.h"
#include "test_support.h"

namespace {

using t42::test::exists;
using t42::test::ScratchDir;

TEST(AllocationFailure, IsMinusOneWithEnomemAndChangesNothing) {
  const ScratchDir dir;
  const std::string tree = dir.file("tree");
  const std::string kept = tree + "/kept";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  t42::test::write_file(kept, std::string("kept"));
  const std::string file = dir.file("file");
  t42::test::write_file(file, t42::test::random_bytes(64));
  const std::string missing = dir.file("missing");

  const struct {
    const char *name;
    std::function<int()> call;
    std::string must_not_exist;
  } cases[] = {
      {"cp_sh", [&] { return cp_sh(file.c_str(), missing.c_str()); }, missing},
      {"extract", [&] { return extract(file.c_str(), tree.c_str()); }, ""},
      {"folder_init of a missing folder", [&] { return folder_init(missing.c_str(), 0); }, missing},
      {"folder_init, clearing", [&] { return folder_init(tree.c_str(), 1); }, ""},
      {"delete_files", [&] { return delete_files(tree.c_str(), 1); }, ""},
      {"rmtree", [&] { return rmtree(tree.c_str()); }, ""},
      // A refused image would print an init_module line: none means the
      // kernel was never asked.
      {"load_module", [&] { return load_module(file.c_str()); }, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    int error = 0;
    const auto printed = t42::test::capture([&] {
      const t42::test::FailingAllocations failing;
      errno = 0;
      result = c.call();
      error = errno;
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_TRUE(exists(kept));
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(exists(c.must_not_exist));
    }
  }
}

}  // namespace
