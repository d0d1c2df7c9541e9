#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tavro {

// An allocator of memory on 64-byte boundaries: rows of a multiple of 16 floats stored there are
// read without a vector load that straddles two cache lines.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t ALIGN{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALIGN)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, ALIGN); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// The one vector primitive of the feature front ends: out[r] = Σ x[i] · rows[r · n + i] for
// `count` consecutive rows of n values, in single precision (a matrix times a vector). Rows are
// taken four at a time so each load of x serves four sums, and every sum runs in independent
// lanes the compiler maps onto the machine's vector units; on x86-64 the 256-bit units are used
// when the processor has them.
void dotProducts(const float* x, const float* rows, std::size_t n, std::size_t count, float* out);

// The same products for several vectors against one set of rows: outs[v][r] = Σ xs[v][i] ·
// rows[r · n + i] for each of the `vectors` vectors. Every sum is formed exactly as dotProducts
// forms it, so the results equal those of one dotProducts call per vector bit for bit; the rows
// are read once for all the vectors instead of once per vector, which is what counts when they
// are larger than the core's cache (keep the vectors together small enough for its first level).
void dotProductsMany(const float* const* xs, std::size_t vectors, const float* rows, std::size_t n, std::size_t count,
                     float* const* outs);

}  // namespace tavro
