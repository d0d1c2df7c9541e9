#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavro {

// A speech recogniser engine. Engines are shared objects: their owner (the router, or a provider
// of model packs) keeps them open between utterances and hands out shared references; callers
// never close an engine they merely received. Every engine guards itself with its own lock, so a
// reference that outlives its engine's close behaves as a closed engine, never as a dangling one.
class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // Recognises the first min(count, samples.size()) samples of 16 kHz mono audio in -1..1; a
  // count of 0 or less means no audio. An empty text and no text both mean nothing was heard.
  // Model failures (a closed engine, an inference error) are thrown.
  virtual std::optional<std::string> transcribe(std::span<const float> samples, std::int64_t count) = 0;
  // Whether the engine is quick enough to run again and again on a growing utterance.
  virtual bool partialsAffordable() = 0;
  // Milliseconds of the last transcription's encoder phase (its whole time when it has no phases).
  virtual std::int64_t lastEncodeMs() = 0;
  // Milliseconds of the last transcription's decoder phase; 0 without a separate decoder.
  virtual std::int64_t lastDecodeMs() = 0;
  // The language the model itself reported for the last transcription.
  virtual std::optional<std::string> lastLanguage() { return std::nullopt; }
  // Releases the model sessions for good.
  virtual void close() = 0;
};

}  // namespace tavro
