// Allocation failure on demand, for the test programs that link
// failing_new.cpp: it replaces the program's global operator new, which
// otherwise takes its memory from malloc as usual.
#pragma once

namespace t42::test {

// While one of these lives, every operator new of the process throws
// std::bad_alloc. Keep its scope to the call under test: the checks that
// follow need memory themselves.
class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations &) = delete;
  FailingAllocations &operator=(const FailingAllocations &) = delete;
};

}  // namespace t42::test
