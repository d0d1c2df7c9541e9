#pragma once

#include <cstddef>

namespace tavro::test {

// Counts what the calling thread allocates with `new` while the object lives (this test program
// replaces the global allocation functions to count them): the largest single block and the sum.
class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  std::size_t largest() const;
  std::size_t total() const;
};

}  // namespace tavro::test
