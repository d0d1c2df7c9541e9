#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavro::test {

// The front-end benchmarks' input: `seconds` of 16 kHz speech-like sound, a gliding tone with a
// little noise, the same on every run.
inline std::vector<float> benchAudio(std::int64_t seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    x[i] = 0.3f * std::sin(2.0f * 3.14159265f * (140.0f + 30.0f * std::sin(t)) * t) + noise(rng);
  }
  return x;
}

}  // namespace tavro::test
