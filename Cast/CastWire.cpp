/*
 * Computes the picture size and bitrate of a cast and builds the bytes that frame its video and
 * audio. The functions keep no state and depend only on their arguments and the constants of the
 * header.
 */
#include "Cast/CastWire.h"

#include <algorithm>
#include <cmath>

namespace tavro::CastWire {

namespace {

// Writes the value in 8 bytes, highest first, by filling from the last byte backwards. A negative
// value keeps its two's complement bits.
void putLong(std::array<std::uint8_t, 43>& b, std::size_t at, std::int64_t value) {
  auto u = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xFF);
    u >>= 8;
  }
}

}  // namespace

std::pair<int, int> fit(int w, int h) {
  if (w <= 0 || h <= 0) return {glassesW, glassesH};
  // The tighter side sets one scale for both, which keeps the shape up to rounding: 2532 x 1170
  // gives about 0.758, so 1920 x 887, and the even step makes it 1920 x 886.
  double s = std::min(static_cast<double>(glassesW) / w, static_cast<double>(glassesH) / h);
  s = std::min(s, 1.0);
  auto side = [&](int v) {
    long long r = std::llround(v * s);  // halves away from 0
    r &= ~1LL;
    return static_cast<int>(std::max(2LL, r));
  };
  return {side(w), side(h)};
}

int bitrateKbps(int w, int h, int fps, int ceilingKbps) {
  double bpp = ceilingKbps <= 8000 ? 0.15 : ceilingKbps <= 20000 ? 0.28 : 0.45;
  std::int64_t pixelRate = static_cast<std::int64_t>(w) * h * fps;
  double wanted = static_cast<double>(pixelRate) * bpp;
  double cap = static_cast<double>(ceilingKbps) * 1000;
  // The floor is applied last and beats the ceiling: a ceiling of 1000 still gives 2500. For 1920
  // x 1080 at 30 fps, a ceiling of 8000 caps the wanted 9331 at 8000, while 20000 allows 17418.
  double kbps = std::max(2500.0, std::min(cap, wanted) / 1000);
  return static_cast<int>(kbps);
}

Bytes avSyncSei(std::int64_t videoUs, std::int64_t audioIndex, std::int64_t audioUs) {
  std::array<std::uint8_t, 43> p{};
  // Payload type 5 is user data with a UUID; the size 0x28 is 40 bytes, 16 of UUID and three
  // 8-byte numbers. The closing 0x80 is the stop bit.
  p[0] = 0x05;
  p[1] = 0x28;
  std::copy(avSyncUuid.begin(), avSyncUuid.end(), p.begin() + 2);
  putLong(p, 18, videoUs);
  putLong(p, 26, audioIndex);
  putLong(p, 34, audioUs);
  p[42] = 0x80;

  Bytes out(startCode.begin(), startCode.end());
  out.push_back(0x06);
  int zeros = 0;
  for (std::uint8_t b : p) {
    // Two zeros followed by a byte up to 3 could pass for a start code, so a 3 goes between: 00 00
    // 01 becomes 00 00 03 01. The start code itself is written before this loop and stays
    // unescaped.
    if (zeros >= 2 && b <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0x00 ? zeros + 1 : 0;
  }
  return out;
}

bool syncApplies(std::int64_t videoUs, std::int64_t audioUs) {
  // Differences of stamps far apart would overflow; such a pair is simply not in sync.
  std::int64_t d;
  if (__builtin_sub_overflow(videoUs, audioUs, &d)) return false;
  // Both bounds are open: stamps exactly 2,000,000 us apart do not match.
  return d > -SYNC_WINDOW_US && d < SYNC_WINDOW_US;
}

std::optional<int> adtsRateIndex(double rate) {
  // llround has no defined result for NaN, infinity or values beyond its range, so these are
  // turned away first.
  if (!std::isfinite(rate) || std::fabs(rate) > 1e9) return std::nullopt;
  long long r = std::llround(rate);
  for (std::size_t i = 0; i < adtsRates.size(); ++i) {
    // The reserved indices hold 0, which is no rate: 0 Hz has no index.
    if (adtsRates[i] != 0 && adtsRates[i] == r) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::array<std::uint8_t, 7> adtsHeader(int payload, int rateIndex, int channels) {
  // The length counts the header too and has 13 bits, so the payload may be at most 8184 bytes. A
  // payload of 100 gives 107, spread over three bytes as 0, 0x0D and the top bits 011 of the sixth
  // byte.
  const unsigned L = static_cast<unsigned>(payload) + 7;
  const unsigned ri = static_cast<unsigned>(rateIndex);
  const unsigned ch = static_cast<unsigned>(channels);
  return {0xFF,
          0xF1,
          static_cast<std::uint8_t>(0x40 | (ri << 2) | (ch >> 2)),
          static_cast<std::uint8_t>(((ch & 3) << 6) | ((L >> 11) & 3)),
          static_cast<std::uint8_t>((L >> 3) & 0xFF),
          static_cast<std::uint8_t>(((L & 7) << 5) | 0x1F),
          0xFC};
}

}  // namespace tavro::CastWire
