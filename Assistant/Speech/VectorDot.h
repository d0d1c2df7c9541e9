#pragma once

#include <cstddef>

namespace tavro {

// The one vector primitive of the feature front ends: out[r] = Σ x[i] · rows[r · n + i] for
// `count` consecutive rows of n values, in single precision (a matrix times a vector). Rows are
// taken four at a time so each load of x serves four sums, and every sum runs in independent
// lanes the compiler maps onto the machine's vector units; on x86-64 the 256-bit units are used
// when the processor has them.
void dotProducts(const float* x, const float* rows, std::size_t n, std::size_t count, float* out);

}  // namespace tavro
