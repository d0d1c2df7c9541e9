#pragma once

#include <cstddef>

namespace tavro {

// Σ a[i] · b[i] in single precision: the one vector primitive of the feature front ends. Several
// independent partial sums let the compiler use the machine's vector units; on x86-64 the
// wider units are picked at load time when the processor has them.
float dotProduct(const float* a, const float* b, std::size_t n);

}  // namespace tavro
