/*
 * Routes the program's global new and delete through one allocate function, which adds to a
 * per-thread tally while a meter is switched on. An AllocationMeter zeroes and starts that tally
 * when it is made, stops it when it is destroyed, and reads it in between. The tally belongs to
 * the thread and not to the object, so a second meter on the same thread restarts the count for
 * both.
 */
#include "AllocationMeter.h"

#include <cstdlib>
#include <new>

namespace {

struct Counts {
  bool on = false;
  std::size_t largest = 0;
  std::size_t total = 0;
};

thread_local Counts counts;

void* allocate(std::size_t n, std::size_t align) {
  if (counts.on) {
    counts.total += n;
    if (n > counts.largest) counts.largest = n;
  }
  // aligned_alloc is given a multiple of the alignment, so 100 bytes at 64 become 128, while the
  // tally keeps the 100 asked for. A zero size becomes one byte, so a null result can be read as
  // failure.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n, 0);
}
void* operator new[](std::size_t n) {
  return allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
// free takes back blocks from both malloc and aligned_alloc, so the aligned and sized forms need
// nothing more.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace tavro::test {

AllocationMeter::AllocationMeter() {
  counts = Counts{true, 0, 0};
}
AllocationMeter::~AllocationMeter() {
  counts.on = false;
}
std::size_t AllocationMeter::largest() const {
  return counts.largest;
}
std::size_t AllocationMeter::total() const {
  return counts.total;
}

}  // namespace tavro::test
