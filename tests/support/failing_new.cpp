// The global operator new and delete of a test program, with a switch that
// makes every allocation fail. Only programs that list this file as a source
// get them.
#include "failing_new.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

bool allocations_fail = false;

}  // namespace

namespace t42::test {

FailingAllocations::FailingAllocations() { allocations_fail = true; }
FailingAllocations::~FailingAllocations() { allocations_fail = false; }

}  // namespace t42::test

void *operator new(std::size_t size) {
  if (allocations_fail) throw std::bad_alloc();
  if (void *memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t /*size*/) noexcept { std::free(memory); }
