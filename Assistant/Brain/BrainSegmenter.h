#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro {

// Collects 16 kHz mono speech into one growing utterance and hands back finished utterances
// (segments) as float samples in [-1, 1). On its own it cuts only at the length cap, just before
// the cap, and, when fed live, at a pause after enough speech; every other cut is its owner's.
// Not thread-safe: the owner serialises every call under one lock of its own.
class BrainSegmenter final {
 public:
  static constexpr int RATE = 16000;
  static constexpr float MIN_SEGMENT_S = 0.35f;
  static constexpr float MAX_SEGMENT_S = 12.0f;
  static constexpr float LIVE_SEGMENT_S = 8.0f;
  static constexpr float LIVE_MIN_S = 2.5f;
  static constexpr int PAUSE_MS = 450;
  // The forced cut comes this many samples (0.1 s) before the cap.
  static constexpr int FORCED_CUT_MARGIN = 1600;
  static constexpr int BUFFER_SAMPLES = 192000;

  using Segment = std::vector<float>;
  using LogLine = std::function<void(const std::string&)>;

  BrainSegmenter();

  // Appends one chunk of signed 16-bit samples; returns the segments it finished, in order.
  std::vector<Segment> feed(std::span<const std::int16_t> pcm, bool live);
  // Ends the utterance now: the segment, or none when it is shorter than MIN_SEGMENT_S.
  std::optional<Segment> cut();
  // A copy of the utterance so far when it holds at least `minSamples`; changes nothing.
  std::optional<Segment> snapshot(int minSamples) const;
  // Drops the utterance; the level estimate and the quiet run stay.
  void reset();
  int capSamples(bool live) const;

  int segN() const { return segN_; }
  // Kept within the buffer, so a later feed never writes outside it.
  void setSegN(int n);
  double speechEnergy() const { return speechEnergy_; }
  int quietRunMs() const { return quietRunMs_; }
  void setLog(LogLine log) { log_ = std::move(log); }

 private:
  std::vector<float> segment_;
  int segN_ = 0;
  double speechEnergy_ = 0;
  int quietRunMs_ = 0;
  LogLine log_;
};

}  // namespace tavro
