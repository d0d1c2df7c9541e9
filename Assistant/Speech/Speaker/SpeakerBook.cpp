/*
 * Matches each embedding against the stored centroids and either starts a voice or folds the
 * embedding into the closest one. A fold moves a centroid, so it is followed by a search for
 * voices that have become alike. voices_ and labels_ are parallel vectors and must be changed
 * together. Public members that touch this state take lock_, which is not recursive; the private
 * helpers run with it already held. Embeddings should have unit length, because similarity is a
 * plain dot product.
 */
#include "Assistant/Speech/Speaker/SpeakerBook.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Assistant/Speech/Speaker/SpeakerEmbedder.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

int SpeakerBook::assign(const std::optional<std::vector<float>>& embedding, double seconds) {
  return assign(embedding, seconds, true);
}

int SpeakerBook::assign(const std::optional<std::vector<float>>& embedding, double seconds, bool allowNew) {
  std::lock_guard guard(lock_);
  // Leaves the last label and similarity as they were.
  if (!embedding) return UNKNOWN;
  const std::vector<float>& e = *embedding;
  // Limits how much one utterance can move a centroid: 10 seconds count as 4, and 0.1 as 0.25.
  const auto w = static_cast<float>(std::max(0.25, std::min(4.0, seconds)));
  lastSim_ = -1.0f;
  int best = -1;
  // Starts below the -1 that cosine returns for unequal lengths, so even such a voice can become
  // the best.
  float bestSim = -2.0f;
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    const float s = SpeakerEmbedder::cosine(&voices_[i].centroid, &e);
    if (s > bestSim) {
      best = static_cast<int>(i);
      bestSim = s;
    }
  }
  if (best >= 0) lastSim_ = bestSim;
  if (!allowNew && best < 0) return UNKNOWN;
  const bool room = static_cast<int>(voices_.size()) < MAX_SPEAKERS;
  // A best match of 0.40 starts a new voice while fewer than six exist. Once the book is full, or
  // when allowNew is false, the same embedding joins its best match however weak that is. A new
  // voice needs no merge check, since it lies below NEW_SPEAKER_BELOW, which is under MERGE_AT.
  if (allowNew && (best < 0 || (bestSim < NEW_SPEAKER_BELOW && room))) {
    voices_.emplace_back(e, w);
    labels_.push_back(nextLabel_);
    lastLabel_ = nextLabel_;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(std::max(bestSim, 0.0f)));
    LinkLog::note(TAG, "new speaker S" + std::to_string(nextLabel_) + " (best match was " + buf + ", " +
                           std::to_string(voices_.size()) + " known)");
    return nextLabel_++;
  }
  Voice& v = voices_[static_cast<std::size_t>(best)];
  const float total = v.weight + w;
  const std::size_t n = std::min(e.size(), v.centroid.size());
  // With weight 4 and w 1, a component of 0.8 meeting 0.3 becomes (3.2 + 0.3) / 5 = 0.7. Averaging
  // shortens the vector, so it is scaled back to unit length before the next comparison.
  for (std::size_t j = 0; j < n; ++j) v.centroid[j] = (v.centroid[j] * v.weight + e[j] * w) / total;
  normalise(v.centroid);
  v.weight = total;
  v.segments += 1;
  // Must be set before merging, which may renumber this voice and shift its index. The value
  // returned is therefore lastLabel_, not labels_[best].
  lastLabel_ = labels_[static_cast<std::size_t>(best)];
  mergeClose();
  return lastLabel_;
}

// Joins one pair per pass, then starts again, because the merged centroid may now be close to a
// voice already compared. Each merge removes a voice, so the loop ends.
void SpeakerBook::mergeClose() {
  for (;;) {
    bool merged = false;
    for (std::size_t i = 0; i < voices_.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < voices_.size() && !merged; ++j) {
        // Unequal lengths give -1 and stop here, so the averaging below can index both centroids
        // by the same d.
        if (SpeakerEmbedder::cosine(&voices_[i].centroid, &voices_[j].centroid) < MERGE_AT) continue;
        Voice& keep = voices_[i];
        const Voice& gone = voices_[j];
        const int keepNumber = std::min(labels_[i], labels_[j]);
        const int goneNumber = std::max(labels_[i], labels_[j]);
        const float total = keep.weight + gone.weight;
        for (std::size_t d = 0; d < keep.centroid.size(); ++d) {
          keep.centroid[d] = (keep.centroid[d] * keep.weight + gone.centroid[d] * gone.weight) / total;
        }
        normalise(keep.centroid);
        keep.weight = total;
        keep.segments += gone.segments;
        labels_[i] = keepNumber;
        // Invalidates gone, so everything needed from it has been read by now.
        voices_.erase(voices_.begin() + static_cast<std::ptrdiff_t>(j));
        labels_.erase(labels_.begin() + static_cast<std::ptrdiff_t>(j));
        if (lastLabel_ == goneNumber) lastLabel_ = keepNumber;
        LinkLog::note(TAG, "merged S" + std::to_string(goneNumber) + " into S" + std::to_string(keepNumber) +
                               " — the same voice twice");
        merged = true;
      }
    }
    if (!merged) return;
  }
}

void SpeakerBook::normalise(std::vector<float>& v) {
  // A vector too short to scale stays as it is.
  if (auto unit = SpeakerEmbedder::normalised(v)) v = std::move(*unit);
}

void SpeakerBook::reset() {
  std::lock_guard guard(lock_);
  voices_.clear();
  labels_.clear();
  // Numbering starts over, so S1 after a reset is unrelated to an earlier S1.
  nextLabel_ = 1;
  lastLabel_ = 0;
  lastSim_ = -1.0f;
}

int SpeakerBook::knownSpeakers() {
  std::lock_guard guard(lock_);
  return static_cast<int>(voices_.size());
}

int SpeakerBook::lastLabel() {
  std::lock_guard guard(lock_);
  return lastLabel_;
}

float SpeakerBook::lastSimilarity() {
  std::lock_guard guard(lock_);
  return lastSim_;
}

std::string SpeakerBook::label(int n) {
  return n <= 0 ? std::string() : "S" + std::to_string(n);
}

}  // namespace tavro
