/*
 * Cuts a byte stream into ADTS frames, decodes them and hands the PCM to an output engine. `feed`
 * keeps the unfinished tail between calls and passes whole frames to `play`, which runs `setup`
 * first when the format differs. The count of waiting buffers is shared with the engine's
 * completions under a lock; they hold it weakly, so one that comes after the player is gone does
 * nothing.
 */
#include "Cast/CastAudioPlayer.h"

#include <algorithm>
#include <string>

#include "Cast/CastWire.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

// Channel configuration 7 is 7.1 sound: eight channels come out of the decoder.
int outputChannels(int configuration) {
  return configuration == 7 ? 8 : configuration;
}

}  // namespace

CastAudioPlayer::CastAudioPlayer(AudioOutput::Factory makeOutput) : makeOutput_(std::move(makeOutput)) {}

CastAudioPlayer::~CastAudioPlayer() {
  stop();
}

void CastAudioPlayer::feed(const std::uint8_t* data, std::size_t count) {
  if (data && count > 0) buf_.insert(buf_.end(), data, data + count);
  const std::size_t n = buf_.size();
  const std::uint8_t* b = buf_.data();
  std::size_t i = 0;
  for (;;) {
    // FF, then F0 under the mask F6: the rest of the sync word and layer 00; the version bit and
    // protection_absent are free.
    while (i + 1 < n && !(b[i] == 0xFF && (b[i + 1] & 0xF6) == 0xF0)) ++i;
    // Seven bytes are the shortest header. Without a sync word the scan ends on the last byte,
    // which is kept: it may be an FF whose partner opens the next block.
    if (i + 7 > n) break;
    const std::size_t hl = (b[i + 1] & 1) ? 7 : 9;  // a CRC is skipped, not checked
    // The 13-bit length spans three bytes and includes the header: 80 2E 60 gives 0 + 368 + 3 =
    // 371 bytes, so 364 of payload after a 7-byte header.
    const std::size_t len = (static_cast<std::size_t>(b[i + 3] & 3) << 11) | (static_cast<std::size_t>(b[i + 4]) << 3) |
                            (static_cast<std::size_t>(b[i + 5]) >> 5);
    // A length no longer than the header means a chance match inside other data, so the search
    // goes on one byte later.
    if (!(hl < len && len < 8192)) {
      ++i;
      continue;
    }
    if (i + len > n) break;
    // Header bytes 50 80 here give profile 2, rate index 4 and channel configuration 2; the
    // configuration's top bit sits in the first of them.
    const int profile = (b[i + 2] >> 6) + 1;
    const int rateIndex = (b[i + 2] >> 2) & 0xF;
    const int channels = ((b[i + 2] & 1) << 2) | (b[i + 3] >> 6);
    play(b + i + hl, len - hl, profile, rateIndex, channels);
    i += len;
  }
  // Erased once, after the loop, because `b` and `n` must stay valid while frames are cut.
  if (i > 0) buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min(i, buf_.size())));
}

void CastAudioPlayer::play(const std::uint8_t* payload, std::size_t size, int profile, int rateIndex, int channels) {
  if (!converter_ || rateIndex != rateIdx_ || channels != channels_) {
    if (!setup(profile, rateIndex, channels)) return;
  }
  if (!converter_ || !aacFormat_ || !pcmFormat_ || !engine_) return;
  {
    std::lock_guard lock(counts_->lock);
    // Checked before decoding, so a dropped frame costs no decoder work.
    if (counts_->queued >= maxQueued) {
      ++counts_->dropped;
      return;
    }
  }
  PcmBuffer pcm;
  if (!PcmBuffer::make(*pcmFormat_, 2048, pcm)) return;
  converter_->convert(Bytes(payload, payload + size), pcm);
  if (pcm.frameLength < 1) return;
  {
    std::lock_guard lock(counts_->lock);
    // Counted before scheduling: a completion that ran first would find 0, stay at 0, and the
    // later increment would never be taken back.
    ++counts_->queued;
  }
  std::weak_ptr<Counts> weak = counts_;
  engine_->schedule(std::move(pcm), [weak] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->lock);
      c->queued = std::max(0, c->queued - 1);
    }
  });
}

bool CastAudioPlayer::setup(int profile, int rateIndex, int channels) {
  stopEngineOnly();
  if (rateIndex >= 16 || CastWire::adtsRates[static_cast<std::size_t>(rateIndex)] == 0 || channels == 0) {
    LinkLog::warn(tag, "odd ADTS header, giving up");
    return false;
  }
  const double rate = CastWire::adtsRates[static_cast<std::size_t>(rateIndex)];
  AacStreamFormat aac;
  aac.sampleRate = rate;
  aac.channels = channels;
  aac.framesPerPacket = 1024;
  // AudioSpecificConfig: audioObjectType (5 bits), samplingFrequencyIndex (4), channelConfiguration
  // (4), then three zero flags.
  aac.magicCookie = {static_cast<std::uint8_t>(((profile << 3) | (rateIndex >> 1)) & 0xFF),
                     static_cast<std::uint8_t>((((rateIndex & 1) << 7) | (channels << 3)) & 0xFF)};
  const PcmFormat pcm{rate, outputChannels(channels)};
  auto converter = AacDecoder::create(aac, pcm);
  if (!converter) return false;
  auto engine = makeOutput_();
  std::string why;
  if (!engine || !engine->start(pcm, &why)) {
    LinkLog::warn(tag, "audio engine: " + why);
    return false;
  }
  // The stored format is replaced only once both the decoder and the engine work.
  engine_ = std::move(engine);
  converter_ = std::move(converter);
  aacFormat_ = aac;
  pcmFormat_ = pcm;
  rateIdx_ = rateIndex;
  channels_ = channels;
  LinkLog::note(tag, "sound is AAC " + std::to_string(static_cast<long long>(rate)) + " Hz, " +
                         std::to_string(pcm.channels) + " ch");
  return true;
}

void CastAudioPlayer::stopEngineOnly() {
  if (engine_) {
    engine_->stop();
    engine_.reset();
  }
  std::lock_guard lock(counts_->lock);
  counts_->queued = 0;
}

void CastAudioPlayer::stop() {
  // Swapping with a temporary gives up the storage as well as the contents.
  Bytes().swap(buf_);
  if (engine_) {
    // Stopped before the lock is taken, since the engine's completions take the same lock.
    engine_->stop();
    engine_.reset();
  }
  converter_.reset();
  aacFormat_.reset();
  pcmFormat_.reset();
  rateIdx_ = -1;
  channels_ = 0;
  std::lock_guard lock(counts_->lock);
  counts_->queued = 0;
}

void CastAudioPlayer::reset() {
  stop();
}

int CastAudioPlayer::queued() const {
  std::lock_guard lock(counts_->lock);
  return counts_->queued;
}

int CastAudioPlayer::dropped() const {
  std::lock_guard lock(counts_->lock);
  return counts_->dropped;
}

}  // namespace tavro
