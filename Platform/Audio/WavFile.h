#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// 16-bit PCM WAV files: voice fixtures, scripted microphones, utterance dumps.
struct WavAudio {
  int sampleRate = 16000;
  int channels = 1;
  std::vector<std::int16_t> samples;  // interleaved
};

// The sample rates a file may claim: what sound devices and recorders use. Anything else is a
// damaged or hostile header (a claimed 197 MHz takes seconds to resample, 1 Hz gigabytes).
inline constexpr int WAV_MIN_RATE = 8000;
inline constexpr int WAV_MAX_RATE = 384000;

// None when the file is missing, is not a 16-bit PCM WAV file, claims a rate outside
// WAV_MIN_RATE..WAV_MAX_RATE or more channels than its header's fields hold, or is cut short;
// `why`, when given, then gets one line naming the cause.
std::optional<WavAudio> readWav(const std::filesystem::path& path, std::string* why = nullptr);
bool writeWav(const std::filesystem::path& path, const WavAudio& audio);
// The file's sound as mono signed 16-bit at `rate`, mixed down and resampled when the file has
// other channels or another rate; none (and the cause in `why`) when it does not read.
std::optional<std::vector<std::int16_t>> readMonoWav(const std::filesystem::path& path, int rate,
                                                     std::string* why = nullptr);

}  // namespace tavro
