#pragma once

#include <cstdint>
#include <span>

namespace tavro {

// Prepares one utterance for speech recognition, in place: a second-order high-pass removes
// low-frequency rumble, then quiet speech is raised towards a target loudness without letting
// peaks clip. Loud speech is never lowered. Keeps no state between calls.
namespace Conditioning {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr float HP_CUTOFF_HZ = 90.0f;
// Root-mean-square in signed 16-bit units (full scale 32768), about 22.4 dB below full scale.
inline constexpr float TARGET_RMS = 2500.0f;
inline constexpr float MAX_GAIN = 24.0f;
inline constexpr double Q_DIVISOR = 1.414;
inline constexpr float PEAK_CEILING = 0.98f;
inline constexpr float GAIN_DEAD_BAND = 1.01f;

// Conditions the first min(count, samples.size()) samples; nothing when that is 0 or less.
void forAsr(std::span<float> samples, std::int64_t count);

}  // namespace Conditioning

}  // namespace tavro
