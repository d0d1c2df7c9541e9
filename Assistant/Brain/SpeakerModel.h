#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro {

// What the assistant needs of speaker identification: the voice embedding of an utterance, from
// a model opened on first need. The process's `SpeakerEmbedder` stands behind `onDevice`; tests
// put scripted voices in its place.
class SpeakerModel {
 public:
  virtual ~SpeakerModel() = default;

  virtual bool isReady() = 0;
  // Opens the speaker model in `dir`; true when it is open afterwards.
  virtual bool init(const std::string& dir) = 0;
  // The unit-length embedding of the first `count` samples, or none.
  virtual std::optional<std::vector<float>> embed(std::span<const float> samples, std::int64_t count) = 0;

  // The process's speaker embedder (`SpeakerEmbedder::shared()`).
  static std::shared_ptr<SpeakerModel> onDevice();
};

}  // namespace tavro
