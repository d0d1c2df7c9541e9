#include "Assistant/Speech/VectorDot.h"

namespace tavro {

namespace {

// Sixteen lanes of partial sums: enough independent chains to hide the adder's latency, and a
// shape the vectoriser turns into whole vector registers at any width up to 512 bits.
constexpr std::size_t LANES = 16;

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#endif
float dotProduct(const float* a, const float* b, std::size_t n) {
  float acc[LANES] = {};
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (std::size_t k = 0; k < LANES; ++k) acc[k] += a[i + k] * b[i + k];
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  float sum = 0.0f;
  for (std::size_t k = 0; k < LANES; ++k) sum += acc[k];
  return sum + tail;
}

}  // namespace tavro
