#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavro {

// 16-bit PCM WAV files: voice fixtures, scripted microphones, utterance dumps.
struct WavAudio {
  int sampleRate = 16000;
  int channels = 1;
  std::vector<std::int16_t> samples;  // interleaved
};

// None when the file is missing, is not a 16-bit PCM WAV file or is cut short.
std::optional<WavAudio> readWav(const std::filesystem::path& path);
bool writeWav(const std::filesystem::path& path, const WavAudio& audio);
// The file's sound as mono signed 16-bit at `rate`, mixed down and resampled when the file has
// other channels or another rate; none when it does not read.
std::optional<std::vector<std::int16_t>> readMonoWav(const std::filesystem::path& path, int rate);

}  // namespace tavro
