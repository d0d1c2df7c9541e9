/*
 * Splits a stream of 16-bit speech samples into utterances. feed() stores samples in one fixed
 * buffer, whose first segN_ entries are the open utterance, and calls cut() at the cap, shortly
 * before it, or at a live pause. cut() copies that part out and rewinds segN_, so the buffer is
 * reused without resizing. It leaves the loudness level and the quiet run to feed().
 */
#include "Assistant/Brain/BrainSegmenter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavro {

namespace {

// Locale-independent "%.1f": the log must not change with the user's decimal separator.
std::string oneDecimal(float value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

}  // namespace

BrainSegmenter::BrainSegmenter() : segment_(BUFFER_SAMPLES, 0.0f) {}

int BrainSegmenter::capSamples(bool live) const {
  const float seconds = live ? LIVE_SEGMENT_S : MAX_SEGMENT_S;
  // Live gives 8 x 16000 = 128000 samples, otherwise 192000, which is the whole buffer; the min
  // keeps a longer limit from indexing past it.
  return std::min(static_cast<int>(seconds * static_cast<float>(RATE)), BUFFER_SAMPLES);
}

void BrainSegmenter::setSegN(int n) {
  segN_ = std::clamp(n, 0, BUFFER_SAMPLES);
}

std::optional<BrainSegmenter::Segment> BrainSegmenter::cut() {
  // The threshold is 0.35 x 16000 = 5600 samples; a shorter utterance is dropped, and its samples
  // do not carry over into the next one.
  if (static_cast<float>(segN_) < MIN_SEGMENT_S * static_cast<float>(RATE)) {
    if (segN_ > 0 && log_) log_("segment too short (" + std::to_string(segN_) + " samples) — discarded");
    segN_ = 0;
    return std::nullopt;
  }
  if (log_) {
    log_("segment cut: " + oneDecimal(static_cast<float>(segN_) / static_cast<float>(RATE)) + " s queued for the ASR");
  }
  Segment out(segment_.begin(), segment_.begin() + segN_);
  segN_ = 0;
  return out;
}

std::vector<BrainSegmenter::Segment> BrainSegmenter::feed(std::span<const std::int16_t> pcm, bool live) {
  const int cap = capSamples(live);
  std::vector<Segment> out;
  double sumSq = 0;
  for (std::int16_t s : pcm) {
    // Cut before storing, so the sample that would overflow the cap starts the next utterance.
    if (segN_ >= cap) {
      if (auto seg = cut()) out.push_back(std::move(*seg));
    }
    segment_[static_cast<std::size_t>(segN_)] = static_cast<float>(s) / 32768.0f;
    ++segN_;
    const double d = s;
    sumSq += d * d;
  }

  // Live, this fires from 126400 samples on; returning here means the chunk updates neither the
  // level nor the quiet run.
  if (segN_ >= cap - FORCED_CUT_MARGIN) {
    if (auto seg = cut()) out.push_back(std::move(*seg));
    return out;
  }
  if (!live || pcm.empty()) return out;

  const double rms = std::sqrt(sumSq / static_cast<double>(pcm.size()));
  const int ms = static_cast<int>(pcm.size() * 1000 / RATE);
  if (speechEnergy_ == 0) {
    speechEnergy_ = rms;
  } else if (rms > 0.5 * speechEnergy_) {
    // Only chunks above half the level move it, so pauses do not drag it down: at 1000, a chunk of
    // 400 is ignored and one of 2000 gives 1050.
    speechEnergy_ = 0.95 * speechEnergy_ + 0.05 * rms;
  }
  if (rms < 0.25 * speechEnergy_) {
    // Saturates: a quiet run only ever needs to reach PAUSE_MS.
    quietRunMs_ = std::min(quietRunMs_ + ms, 1 << 30);
  } else {
    quietRunMs_ = 0;
  }
  // With 100 ms chunks the fifth quiet one makes 500 ms and cuts, provided 40000 samples are held;
  // otherwise the run goes on until enough are.
  if (quietRunMs_ >= PAUSE_MS && static_cast<float>(segN_) >= LIVE_MIN_S * static_cast<float>(RATE)) {
    quietRunMs_ = 0;
    if (auto seg = cut()) out.push_back(std::move(*seg));
  }
  return out;
}

std::optional<BrainSegmenter::Segment> BrainSegmenter::snapshot(int minSamples) const {
  if (segN_ < minSamples) return std::nullopt;
  return Segment(segment_.begin(), segment_.begin() + segN_);
}

void BrainSegmenter::reset() {
  segN_ = 0;
}

}  // namespace tavro
