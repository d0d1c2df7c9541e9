#include "Assistant/Speech/VectorDot.h"

#include <cstring>

namespace tavro {

namespace {

// Eight lanes: one 256-bit register, two 128-bit ones, half of a 512-bit one. GCC and Clang
// lower the vector type to whatever the target has, so the loops stay plain C++.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t WIDTH = 8;
constexpr std::size_t GROUP = 4;

// By reference: a vector type passed by value would change the calling convention between the
// copies compiled for different units.
[[gnu::always_inline]] inline void load(Lanes& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

[[gnu::always_inline]] inline float fold(const Lanes& v) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < WIDTH; ++k) sum += v[k];
  return sum;
}

[[gnu::always_inline]] inline void body(const float* x, const float* rows, std::size_t n, std::size_t count,
                                        float* out) {
  const std::size_t whole = n - n % WIDTH;
  std::size_t r = 0;
  // Four rows at a time: each load of x feeds four independent sums.
  for (; r + GROUP <= count; r += GROUP) {
    const float* a = rows + r * n;
    const float* b = a + n;
    const float* c = b + n;
    const float* d = c + n;
    Lanes sa = {}, sb = {}, sc = {}, sd = {};
    Lanes xv, va, vb, vc, vd;
    for (std::size_t i = 0; i < whole; i += WIDTH) {
      load(xv, x + i);
      load(va, a + i);
      load(vb, b + i);
      load(vc, c + i);
      load(vd, d + i);
      sa += xv * va;
      sb += xv * vb;
      sc += xv * vc;
      sd += xv * vd;
    }
    float ta = fold(sa), tb = fold(sb), tc = fold(sc), td = fold(sd);
    for (std::size_t i = whole; i < n; ++i) {
      ta += x[i] * a[i];
      tb += x[i] * b[i];
      tc += x[i] * c[i];
      td += x[i] * d[i];
    }
    out[r] = ta;
    out[r + 1] = tb;
    out[r + 2] = tc;
    out[r + 3] = td;
  }
  for (; r < count; ++r) {
    const float* a = rows + r * n;
    Lanes s0 = {}, xv, va;
    for (std::size_t i = 0; i < whole; i += WIDTH) {
      load(xv, x + i);
      load(va, a + i);
      s0 += xv * va;
    }
    float t = fold(s0);
    for (std::size_t i = whole; i < n; ++i) t += x[i] * a[i];
    out[r] = t;
  }
}

using Kernel = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

void baseline(const float* x, const float* rows, std::size_t n, std::size_t count, float* out) {
  body(x, rows, n, count, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loops compiled for 256-bit units with fused multiply-add, chosen once at first use. A plain function pointer
// rather than the loader's resolver: the sanitizers' runtimes are not up yet when that runs.
__attribute__((target("avx2,fma"))) void wide(const float* x, const float* rows, std::size_t n, std::size_t count,
                                              float* out) {
  body(x, rows, n, count, out);
}

Kernel pick() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return wide;
  return baseline;
}
#else
Kernel pick() {
  return baseline;
}
#endif

}  // namespace

void dotProducts(const float* x, const float* rows, std::size_t n, std::size_t count, float* out) {
  static const Kernel kernel = pick();
  kernel(x, rows, n, count, out);
}

}  // namespace tavro
