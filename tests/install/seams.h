// Seams into the install for its tests, by calls of the C library that the
// test program defines itself (the library's calls resolve to these).
#pragma once

#include <functional>

namespace t42::test {

// Runs once right after the install rewinds its archive (lseek64 with
// SEEK_SET) between the plan's read and the staging's, as another process
// could act at that moment; cleared when it has run.
extern std::function<void()> after_rewind;

// Called before each renameat2 with its arguments: a value of 0 or more is
// returned instead of renaming (with errno as the hook leaves it when -1 is
// meant: return -2 to fail with the errno the hook set), -1 lets the call
// run.
extern std::function<int(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned flags)>
    before_rename;

}  // namespace t42::test
