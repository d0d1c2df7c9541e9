#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// Numbers the speakers of a conversation online: each voice is a weighted running centroid of
// embeddings, a voice that matches none well enough gets the next number, and voices that drift
// together are merged. Numbers start at 1 and are not reused until `reset`; 0 means unknown.
class SpeakerBook final {
 public:
  static constexpr const char* TAG = "SpeakerBook";
  static constexpr float NEW_SPEAKER_BELOW = 0.47f;
  static constexpr float MERGE_AT = 0.55f;
  static constexpr int MAX_SPEAKERS = 6;
  static constexpr int UNKNOWN = 0;

  int assign(const std::optional<std::vector<float>>& embedding, double seconds);
  int assign(const std::optional<std::vector<float>>& embedding, double seconds, bool allowNew);
  void reset();
  int knownSpeakers();
  int lastLabel();
  float lastSimilarity();
  // "S<n>", or "" for 0 and below.
  static std::string label(int n);

 private:
  struct Voice {
    Voice(std::vector<float> c, float w) : centroid(std::move(c)), weight(w) {}
    std::vector<float> centroid;
    float weight;
    int segments = 1;
  };

  static void normalise(std::vector<float>& v);
  void mergeClose();

  std::mutex lock_;
  std::vector<Voice> voices_;
  std::vector<int> labels_;
  int nextLabel_ = 1;
  int lastLabel_ = 0;
  float lastSim_ = -1.0f;
};

}  // namespace tavro
