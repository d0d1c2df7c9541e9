#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "SpeechFixtures.h"

namespace tavro::test {

// The fixture encoder cuts the audio into frames of 16 samples; the decoder reads its script
// from the first sample of each frame, so sample 16 * p holds the token of step p.
inline constexpr std::int64_t FRAME = 16;
inline constexpr std::int32_t HELLO = 259, WORLD = 260, AGAIN = 261, LA = 262;

inline std::vector<float> scriptedAudio(const std::vector<std::int32_t>& tokens, std::int64_t frames) {
  std::vector<float> audio(static_cast<std::size_t>(frames * FRAME), 0.01f);
  for (std::int64_t f = 0; f < frames; ++f) {
    auto token =
        f < static_cast<std::int64_t>(tokens.size()) ? tokens[static_cast<std::size_t>(f)] : MoonshineTokenizer::EOS;
    audio[static_cast<std::size_t>(f * FRAME)] = static_cast<float>(token);
  }
  return audio;
}

// A tokenizer.bin of 400 entries: control and byte ids, four words, then "t300" to "t399".
inline Bytes moonshineTokenizerBin() {
  std::vector<std::string> texts{"<unk>", "<s>", "</s>"};
  for (int b = 0; b < 256; ++b) texts.push_back("<0x..>");
  for (const char* word : {"hello", "world", "again", "la"}) texts.push_back("\xE2\x96\x81" + std::string(word));
  while (texts.size() < 300)
    texts.push_back(
        "\xE2\x96\x81"
        "unused");
  while (texts.size() < 400)
    texts.push_back(
        "\xE2\x96\x81"
        "t" +
        std::to_string(texts.size()));
  Bytes out;
  for (const auto& p : texts) {
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline void makeMoonshineFolder(const std::filesystem::path& dir) {
  copyFixture("moonshine/encoder_model.onnx", dir / "encoder_model.onnx");
  copyFixture("moonshine/decoder_model_merged.onnx", dir / "decoder_model_merged.onnx");
  writeBytes(dir / "tokenizer.bin", moonshineTokenizerBin());
}

}  // namespace tavro::test
