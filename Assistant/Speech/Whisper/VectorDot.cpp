#include "Assistant/Speech/Whisper/VectorDot.h"

#include <cstring>

namespace tavro {

namespace {

// Eight lanes: one 256-bit register, two 128-bit ones, half of a 512-bit one. GCC and Clang
// lower the vector type to whatever the target has, so the loops stay plain C++.
using Lanes = float __attribute__((vector_size(32)));
using Quad = float __attribute__((vector_size(16)));
constexpr std::size_t WIDTH = 8;
constexpr std::size_t GROUP = 4;
// Rows by vectors in one block of sums: three rows against four vectors keep twelve sums going,
// enough to hide the latency of the multiply-adds, with the rows and a vector in registers too.
constexpr std::size_t ROWS_AT_ONCE = 3;

// The same lanes at any float address (packed: no alignment assumed; allowed to alias the
// floats), so that reading `.v` is one unaligned vector load.
struct [[gnu::packed, gnu::may_alias]] Loose {
  Lanes v;
};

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

// Eight sums folded at once: out[j] = fold(s[j]) for j < 8, every one with the additions of `fold`
// in its order. The eight are transposed, so that lane j of t[k] holds lane k of s[j], and then
// added up lane by lane, t[0] first.
[[gnu::always_inline]] inline void fold8(const Lanes* s, float* out) {
  const Lanes t0 = __builtin_shufflevector(s[0], s[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes t1 = __builtin_shufflevector(s[0], s[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes t2 = __builtin_shufflevector(s[2], s[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes t3 = __builtin_shufflevector(s[2], s[3], 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes t4 = __builtin_shufflevector(s[4], s[5], 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes t5 = __builtin_shufflevector(s[4], s[5], 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes t6 = __builtin_shufflevector(s[6], s[7], 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes t7 = __builtin_shufflevector(s[6], s[7], 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  const Lanes u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  const Lanes u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  const Lanes u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  const Lanes u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
  const Lanes u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
  const Lanes u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
  const Lanes u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
  Lanes sum = {};
  sum += __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
  sum += __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
  sum += __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
  sum += __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
  sum += __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
  sum += __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
  sum += __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
  sum += __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
  std::memcpy(out, &sum, sizeof sum);
}

// Four sums folded at once, the same way: lane j of p[k] holds lanes k and k + 4 of s[j] (low and
// high half); the low halves are added first, in order, then the high ones.
[[gnu::always_inline]] inline void fold4(const Lanes* s, float* out) {
  const Lanes t0 = __builtin_shufflevector(s[0], s[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes t1 = __builtin_shufflevector(s[0], s[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes t2 = __builtin_shufflevector(s[2], s[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes t3 = __builtin_shufflevector(s[2], s[3], 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes p[4] = {__builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13),
                      __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15),
                      __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13),
                      __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15)};
  Quad sum = {};
  for (const Lanes& q : p) sum += __builtin_shufflevector(q, q, 0, 1, 2, 3);
  for (const Lanes& q : p) sum += __builtin_shufflevector(q, q, 4, 5, 6, 7);
  std::memcpy(out, &sum, sizeof sum);
}

// R consecutive rows (1 to 3) against V vectors (1 to 4): each load of a row feeds V sums, each
// load of a vector R sums. Every sum has lanes of its own, folded and finished as `body` does, so
// each addition comes in the order `body` makes it for the same vector and row.
template <std::size_t R, std::size_t V>
[[gnu::always_inline]] inline void block(const float* const* xs, const float* rows, std::size_t n, std::size_t r,
                                         float* const* outs) {
  const std::size_t whole = n - n % WIDTH;
  const float* row[R];
  for (std::size_t k = 0; k < R; ++k) row[k] = rows + (r + k) * n;
  Lanes s[R * V];
  for (std::size_t j = 0; j < R * V; ++j) s[j] = Lanes{};
  Lanes xv, rv[R];
  for (std::size_t i = 0; i < whole; i += WIDTH) {
    for (std::size_t k = 0; k < R; ++k) rv[k] = reinterpret_cast<const Loose*>(row[k] + i)->v;
    for (std::size_t v = 0; v < V; ++v) {
      xv = reinterpret_cast<const Loose*>(xs[v] + i)->v;
      for (std::size_t k = 0; k < R; ++k) s[k * V + v] += xv * rv[k];
    }
  }
  float sums[R * V];
  std::size_t j = 0;
  for (; j + 8 <= R * V; j += 8) fold8(s + j, sums + j);
  for (; j + 4 <= R * V; j += 4) fold4(s + j, sums + j);
  for (; j < R * V; ++j) sums[j] = fold(s[j]);
  for (std::size_t k = 0; k < R; ++k) {
    for (std::size_t v = 0; v < V; ++v) {
      float t = sums[k * V + v];
      for (std::size_t i = whole; i < n; ++i) t += xs[v][i] * row[k][i];
      outs[v][r + k] = t;
    }
  }
}

// R rows against the vectors four at a time, so that the rows are fetched once and then served
// from the nearest cache to all the vectors.
template <std::size_t R>
[[gnu::always_inline]] inline void rowsAgainst(const float* const* xs, std::size_t vectors, const float* rows,
                                               std::size_t n, std::size_t r, float* const* outs) {
  std::size_t v = 0;
  for (; v + 4 <= vectors; v += 4) block<R, 4>(xs + v, rows, n, r, outs + v);
  switch (vectors - v) {
    case 3: block<R, 3>(xs + v, rows, n, r, outs + v); break;
    case 2: block<R, 2>(xs + v, rows, n, r, outs + v); break;
    case 1: block<R, 1>(xs + v, rows, n, r, outs + v); break;
    default: break;
  }
}

[[gnu::always_inline]] inline void many(const float* const* xs, std::size_t vectors, const float* rows, std::size_t n,
                                        std::size_t count, float* const* outs) {
  std::size_t r = 0;
  for (; r + ROWS_AT_ONCE <= count; r += ROWS_AT_ONCE) rowsAgainst<ROWS_AT_ONCE>(xs, vectors, rows, n, r, outs);
  switch (count - r) {
    case 2: rowsAgainst<2>(xs, vectors, rows, n, r, outs); break;
    case 1: rowsAgainst<1>(xs, vectors, rows, n, r, outs); break;
    default: break;
  }
}

using Kernel = void (*)(const float*, const float*, std::size_t, std::size_t, float*);
using ManyKernel = void (*)(const float* const*, std::size_t, const float*, std::size_t, std::size_t, float* const*);

void baseline(const float* x, const float* rows, std::size_t n, std::size_t count, float* out) {
  body(x, rows, n, count, out);
}

void baselineMany(const float* const* xs, std::size_t vectors, const float* rows, std::size_t n, std::size_t count,
                  float* const* outs) {
  many(xs, vectors, rows, n, count, outs);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loops compiled for 256-bit units with fused multiply-add, chosen once at first use. A plain function pointer
// rather than the loader's resolver: the sanitizers' runtimes are not up yet when that runs.
__attribute__((target("avx2,fma"))) void wide(const float* x, const float* rows, std::size_t n, std::size_t count,
                                              float* out) {
  body(x, rows, n, count, out);
}

__attribute__((target("avx2,fma"))) void wideMany(const float* const* xs, std::size_t vectors, const float* rows,
                                                  std::size_t n, std::size_t count, float* const* outs) {
  many(xs, vectors, rows, n, count, outs);
}

bool hasWideUnits() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

Kernel pick() {
  return hasWideUnits() ? wide : baseline;
}

ManyKernel pickMany() {
  return hasWideUnits() ? wideMany : baselineMany;
}
#else
Kernel pick() {
  return baseline;
}

ManyKernel pickMany() {
  return baselineMany;
}
#endif

}  // namespace

void dotProducts(const float* x, const float* rows, std::size_t n, std::size_t count, float* out) {
  static const Kernel kernel = pick();
  kernel(x, rows, n, count, out);
}

void dotProductsMany(const float* const* xs, std::size_t vectors, const float* rows, std::size_t n, std::size_t count,
                     float* const* outs) {
  // The same choice of units as dotProducts, so both give the same sums.
  static const ManyKernel kernel = pickMany();
  kernel(xs, vectors, rows, n, count, outs);
}

}  // namespace tavro
