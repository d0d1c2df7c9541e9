/*
 * Replays recorded H.264 units and AAC frames in place of real encoding, looping over each list
 * and handing results to the callbacks within the encode call. Video emits one unit per picture
 * and derives size and bitrate from the source; audio counts input samples and emits a frame
 * whenever enough have come in. The video state is guarded by a mutex, while the audio state has
 * none, so audio calls must not overlap.
 */
#include "FixtureEncoders.h"

#include <algorithm>
#include <cstdlib>

#include "Cast/CastTrace.h"
#include "Cast/CastWire.h"
#include "Platform/Storage/Files.h"
#include "UlvoTavroBroadcast/ScreenEncoder.h"

#ifndef TAVRO_CAST_FIXTURE_DIR
#define TAVRO_CAST_FIXTURE_DIR ""
#endif

namespace tavro {

namespace fs = std::filesystem;

namespace {

// Big-endian: 00 00 01 02 gives 258. The caller checks that four bytes are left.
std::uint32_t read32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

fs::path castFixtureDir() {
  if (const char* env = std::getenv("ULVO_CAST_FIXTURES"); env && *env) return env;
  return TAVRO_CAST_FIXTURE_DIR;
}

FixtureVideoEncoder::FixtureVideoEncoder(std::vector<Unit> units, int fps, int ceilingKbps)
    : units_(std::move(units)), fps_(fps), ceiling_(ceilingKbps) {}

// Each record is a 4-byte length, a key flag byte and the payload. The length leaves out the flag,
// so a length of 10 takes 15 bytes. A cut-off last record ends the loop and the units before it
// are kept.
std::vector<FixtureVideoEncoder::Unit> FixtureVideoEncoder::load(const fs::path& dir) {
  std::vector<Unit> out;
  auto data = readWholeFile(dir / "screen.au");
  if (!data) return out;
  for (std::size_t at = 0; at + 5 <= data->size();) {
    std::size_t n = read32(*data, at);
    bool key = (*data)[at + 4] != 0;
    at += 5;
    if (at + n > data->size()) break;
    out.push_back(
        {Bytes(data->begin() + static_cast<std::ptrdiff_t>(at), data->begin() + static_cast<std::ptrdiff_t>(at + n)),
         key});
    at += n;
  }
  return out;
}

void FixtureVideoEncoder::encode(std::shared_ptr<const PixelBuffer> buffer, std::optional<std::int64_t> ptsUs,
                                 ImageOrientation orient) {
  if (!buffer) return;
  Unit unit;
  std::int64_t us;
  {
    std::lock_guard lock(mutex_);
    int turns = ScreenEncoder::rotation(orient);
    // A new source size or turn recomputes the geometry and puts the bitrate back to its ceiling,
    // dropping any earlier setBitrate(). The initial 0x0 size and turn of -1 let the first picture
    // in.
    if (buffer->width != srcW_ || buffer->height != srcH_ || turns != turns_) {
      srcW_ = buffer->width;
      srcH_ = buffer->height;
      turns_ = turns;
      bool quarter = turns == 1 || turns == 3;
      // A quarter turn swaps the sides before fitting: an 886x1920 source is fitted as 1920x886.
      auto [w, h] = quarter ? CastWire::fit(srcH_, srcW_) : CastWire::fit(srcW_, srcH_);
      width_ = w;
      height_ = h;
      max_ = CastWire::bitrateKbps(w, h, fps_, ceiling_);
      current_ = max_.load();
      CastTrace::note("VeziDiveTx", "encoding " + std::to_string(w) + "x" + std::to_string(h) + "@" +
                                        std::to_string(fps_) + " " + std::to_string(max_.load()) + " kbps (source " +
                                        std::to_string(srcW_) + "x" + std::to_string(srcH_) +
                                        (turns ? ", turned " + std::to_string(turns * 90) + "°" : "") +
                                        ") [stand-in stream]");
    }
    // Placed after the geometry step, so size and bitrate are reported even with no units to
    // replay.
    if (units_.empty()) return;
    // Rewinding answers a keyframe request only if the fixture opens with a key unit.
    if (forceKey_) {
      forceKey_ = false;
      next_ = 0;
    }
    unit = units_[next_];
    next_ = (next_ + 1) % units_.size();
    us = ptsUs.value_or(hostClockUs());
    // Timestamps must strictly rise: after 5000, an input of 4000 or 5000 becomes 6000.
    if (lastUs_ && us <= *lastUs_) us = *lastUs_ + 1000;
    lastUs_ = us;
  }
  // Called with the lock released, so the callback may call requestKeyframe() or setBitrate()
  // without deadlock.
  if (onAccessUnit) onAccessUnit(std::move(unit.bytes), unit.key, us);
}

void FixtureVideoEncoder::requestKeyframe() {
  std::lock_guard lock(mutex_);
  forceKey_ = true;
}

void FixtureVideoEncoder::setBitrate(int kbps) {
  std::lock_guard lock(mutex_);
  // Until the first picture sets the ceiling, there is nothing to clamp against and the request is
  // ignored.
  if (max_ == 0) return;
  // With a ceiling of 8000, a request for 1000 gives 2500 and one for 9000 gives 8000. Only the
  // reported rate changes, not the replayed bytes.
  int k = std::max(2500, std::min(max_.load(), kbps));
  CastTrace::note("VeziDiveTx",
                  "link feedback: bitrate " + std::to_string(current_.load()) + " -> " + std::to_string(k) + " kbps");
  current_ = k;
}

int FixtureVideoEncoder::geometryCeilingKbps() {
  std::lock_guard lock(mutex_);
  return max_;
}

FixtureAudioEncoder::FixtureAudioEncoder(std::vector<Bytes> frames) : frames_(std::move(frames)) {}

std::vector<Bytes> FixtureAudioEncoder::load(const fs::path& dir) {
  std::vector<Bytes> out;
  auto data = readWholeFile(dir / "tone.aac");
  if (!data) return out;
  for (std::size_t at = 0; at + 4 <= data->size();) {
    std::size_t n = read32(*data, at);
    at += 4;
    if (at + n > data->size()) break;
    out.emplace_back(data->begin() + static_cast<std::ptrdiff_t>(at),
                     data->begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

void FixtureAudioEncoder::encode(const SampleBuffer& sample) {
  if (!sample.format || sample.numSamples <= 0 || frames_.empty()) return;
  auto index = CastWire::adtsRateIndex(sample.format->sampleRate);
  if (!index) return;
  int channels = static_cast<int>(std::clamp<std::uint32_t>(sample.format->channelsPerFrame, 1, 2));
  if (sample.ptsUs) {
    anchors_.emplace_back(fed_, *sample.ptsUs);
    if (anchors_.size() > 64) anchors_.pop_front();
  }
  fed_ += sample.numSamples;
  // With 2500 samples fed, frames 0 and 1 go out and 452 samples count towards the next call.
  while ((out_ + 1) * 1024 <= fed_) {
    const Bytes& raw = frames_[next_];
    next_ = (next_ + 1) % frames_.size();
    auto header = CastWire::adtsHeader(static_cast<int>(raw.size()), *index, channels);
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), raw.begin(), raw.end());
    std::int64_t first = out_ * 1024;
    std::int64_t us = 0;
    if (!anchors_.empty()) {
      auto a = anchors_.front();
      // Searches backwards for the newest anchor at or before the frame's first sample, falling
      // back to the oldest one. At 48000 Hz, frame 1 starts at sample 1024; from anchor (960,
      // 20000) it is stamped 20000 + 64 * 1000000 / 48000 = 21333.
      for (auto it = anchors_.rbegin(); it != anchors_.rend(); ++it) {
        if (it->first <= first) {
          a = *it;
          break;
        }
      }
      us = a.second + (first - a.first) * 1000000 / static_cast<std::int64_t>(sample.format->sampleRate);
    }
    ++out_;
    if (onFrame) onFrame(std::move(frame), us);
  }
}

}  // namespace tavro
