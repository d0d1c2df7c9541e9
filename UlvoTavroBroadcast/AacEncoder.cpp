/*
 * Converts PCM samples to 16-bit, runs them through an AAC converter and hands out each packet
 * behind an ADTS header with a capture time. Input frames and output packets are counted on one
 * timeline that starts at zero with each converter. Anchors tie points of that timeline to sample
 * times, and captureUs() reads a packet's time from them. A change of rate or channel count drains
 * the old converter before a new one restarts the timeline.
 */
#include "UlvoTavroBroadcast/AacEncoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Cast/CastTrace.h"
#include "Cast/CastWire.h"

namespace tavro {

namespace {

// A rate as a decimal number with at least one digit after the point: 44100.0, 44100.5.
std::string rateText(double rate) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, rate);
  std::string s(buf, r.ptr);
  // to_chars writes the shortest exact form, so 44100 comes out without a point and gets ".0". An
  // `e` marks an exponent and an `n` marks inf or nan, none of which may take the suffix.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::optional<std::vector<std::int16_t>> AacEncoder::int16Interleaved(const SampleBuffer& sample,
                                                                      const PcmDescription& f, std::int64_t n) {
  if (!sample.data || n <= 0) return std::nullopt;
  const Bytes& data = *sample.data;
  const bool isFloat = f.formatFlags & PcmDescription::FLAG_FLOAT;
  const bool bigEndian = f.formatFlags & PcmDescription::FLAG_BIG_ENDIAN;
  const bool planar = f.formatFlags & PcmDescription::FLAG_NON_INTERLEAVED;
  const std::int64_t srcCh = std::max<std::uint32_t>(1, f.channelsPerFrame);
  const std::int64_t outCh = std::min<std::int64_t>(2, srcCh);
  const std::uint32_t width = f.bitsPerChannel / 8;
  if (!(width == 2 || (width == 4 && isFloat))) return std::nullopt;
  // All source channels must be present, even those that are not copied: 1024 stereo frames of 16
  // bits need 4096 bytes. This check keeps every index below inside the buffer.
  if (static_cast<std::uint64_t>(data.size()) < static_cast<std::uint64_t>(n) * srcCh * width) return std::nullopt;
  std::vector<std::int16_t> out(static_cast<std::size_t>(n * outCh));
  for (std::int64_t fr = 0; fr < n; ++fr) {
    for (std::int64_t c = 0; c < outCh; ++c) {
      // Planar data holds n samples of one channel, then n of the next. With n = 4, channel 1 of
      // frame 2 is sample 1 * 4 + 2 = 6; in interleaved stereo it is 2 * 2 + 1 = 5.
      std::int64_t index = planar ? c * n + fr : fr * srcCh + c;
      const std::uint8_t* p = data.data() + index * width;
      // Copying the bytes out avoids reading a wider type from an address that may not be aligned
      // for it.
      std::uint8_t b[4];
      std::memcpy(b, p, width);
      if (bigEndian) std::reverse(b, b + width);
      std::int16_t v;
      if (width == 2) {
        std::memcpy(&v, b, 2);
      } else {
        float x;
        std::memcpy(&x, b, 4);
        // A sample that is not a number is silence, not a full-scale click.
        if (std::isnan(x)) x = 0;
        // Clamping comes before scaling, as a float beyond the range of int16 has no defined
        // conversion. 0.5 becomes 16383, and -1 becomes -32767.
        v = static_cast<std::int16_t>(std::max(-1.0f, std::min(1.0f, x)) * 32767);
      }
      out[static_cast<std::size_t>(fr * outCh + c)] = v;
    }
  }
  return out;
}

void AacEncoder::encode(const SampleBuffer& sample) {
  if (!sample.format || sample.format->formatID != PcmDescription::LINEAR_PCM) return;
  const PcmDescription& f = *sample.format;
  const std::int64_t n = sample.numSamples;
  if (n <= 0) return;
  auto samples = int16Interleaved(sample, f, n);
  if (!samples) return;
  // Clamped the same way as in int16Interleaved(), so a change from two to six channels keeps the
  // converter.
  const int ch = static_cast<int>(std::clamp<std::uint32_t>(f.channelsPerFrame, 1, 2));
  if (!converter_ || rate_ != f.sampleRate || channels_ != ch) {
    if (converter_) {
      // What the old encoder still holds goes out first, framed and stamped as its own setup.
      emitPackets(converter_->flush());
      converter_.reset();
    }
    // A failed setup leaves no converter, so the next sample tries again.
    if (!setup(f.sampleRate, ch)) return;
  }
  if (sample.ptsUs) {
    // Stored before framesFed_ moves on, so the anchor names the first frame of this sample. A
    // sample without a time leans on earlier anchors.
    anchors_.push_back({framesFed_, *sample.ptsUs});
    while (anchors_.size() > MAX_ANCHORS) anchors_.pop_front();
  }
  framesFed_ += n;
  converter_->push(samples->data(), static_cast<int>(n));
  // One push may complete no packet or several, so pulling goes on until a batch is empty.
  for (;;) {
    auto packets = converter_->pull(8);
    if (packets.empty()) break;
    emitPackets(packets);
  }
}

bool AacEncoder::setup(double rate, int channels) {
  auto idx = CastWire::adtsRateIndex(rate);
  if (!idx) {
    CastTrace::warn(tag, "no ADTS index for " + rateText(rate) + " Hz — sending no sound");
    return false;
  }
  if (!(rate > 0)) return false;
  const int bitRate = channels == 2 ? 160000 : 96000;
  auto converter = AacConverter::create(rate, channels, bitRate);
  if (!converter) {
    CastTrace::warn(tag, "no AAC encoder for " + rateText(rate) + " Hz " + std::to_string(channels) + " ch");
    return false;
  }
  priming_ = converter->leadingFrames();
  converter_ = std::move(converter);
  rate_ = rate;
  channels_ = channels;
  rateIndex_ = *idx;
  // The counters and anchors all refer to the converter's own timeline and have to restart
  // together with it.
  framesFed_ = 0;
  packetsOut_ = 0;
  anchors_.clear();
  CastTrace::note(tag, "sound: AAC " + std::to_string(static_cast<long long>(rate)) + " Hz " +
                           std::to_string(channels) + " ch " + std::to_string(converter_->bitRate() / 1000) +
                           " kbps (priming " + std::to_string(priming_) + ")");
  return true;
}

void AacEncoder::emitPackets(const std::vector<Bytes>& packets) {
  for (const Bytes& p : packets) {
    if (p.empty()) continue;
    auto header = CastWire::adtsHeader(static_cast<int>(p.size()), rateIndex_, channels_);
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), p.begin(), p.end());
    // The converter puts priming frames ahead of the real sound. With a priming of 2112, packet 0
    // starts at -2112 and packet 3 at 3072 - 2112 = 960.
    std::int64_t first = packetsOut_ * FRAMES_PER_PACKET - priming_;
    // Counted even when nobody listens, so later packets keep their right times.
    ++packetsOut_;
    if (onFrame) onFrame(std::move(frame), captureUs(first));
  }
}

// Takes the newest anchor at or before `index`, or the oldest if all are later, and extrapolates
// from it, backwards too. At 44100 Hz with an anchor of frame 4410 at 100000 us, frame 8820 gives
// 200000 us.
std::int64_t AacEncoder::captureUs(std::int64_t index) const {
  if (!(rate_ > 0) || anchors_.empty()) return 0;
  Anchor a = anchors_.front();
  for (auto it = anchors_.rbegin(); it != anchors_.rend(); ++it) {
    if (it->frame <= index) {
      a = *it;
      break;
    }
  }
  return a.us + (index - a.frame) * 1000000 / static_cast<std::int64_t>(rate_);
}

void AacEncoder::setAnchorsForTesting(std::vector<Anchor> anchors, double rate, std::int64_t priming) {
  anchors_.assign(anchors.begin(), anchors.end());
  rate_ = rate;
  priming_ = priming;
}

}  // namespace tavro
