#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Base/Bytes.h"
#include "Platform/Audio/AacDecoder.h"
#include "Platform/Audio/AudioOutput.h"

namespace tavro {

// Plays the glasses' sound while the phone receives a cast: cuts the audio port's bytes into
// ADTS frames, decodes each AAC frame and schedules the PCM on an output engine of its own, set
// up from the first frame's header and again whenever the rate index or the channel
// configuration changes. At most six decoded buffers wait in the engine; frames that come while
// six wait are dropped (and counted). Runs on the receiver's queue "cast.rx"; completions come on
// the engine's audio thread and touch only the counts.
class CastAudioPlayer final {
 public:
  static constexpr int maxQueued = 6;
  static constexpr const char* tag = "VeziDiveRxA";

  explicit CastAudioPlayer(AudioOutput::Factory makeOutput = AudioOutput::system);
  ~CastAudioPlayer();
  CastAudioPlayer(const CastAudioPlayer&) = delete;
  CastAudioPlayer& operator=(const CastAudioPlayer&) = delete;

  // One block of the stream (1 to 16384 bytes, cut anywhere).
  void feed(const std::uint8_t* data, std::size_t count);
  void feed(const Bytes& block) { feed(block.data(), block.size()); }
  // The receiver calls it for every new audio connection and when one ends: same as `stop`.
  void reset();
  // Forgets the stream and tears the engine down; `dropped` keeps counting.
  void stop();

  int queued() const;
  int dropped() const;
  // Bytes waiting for the rest of their frame (always below 8192 after `feed`).
  std::size_t buffered() const { return buf_.size(); }

 private:
  struct Counts {
    std::mutex lock;
    int queued = 0;
    int dropped = 0;
  };

  void play(const std::uint8_t* payload, std::size_t size, int profile, int rateIndex, int channels);
  bool setup(int profile, int rateIndex, int channels);
  void stopEngineOnly();

  const AudioOutput::Factory makeOutput_;
  Bytes buf_;
  std::unique_ptr<AudioOutput> engine_;  // the engine and its player
  std::unique_ptr<AacDecoder> converter_;
  std::optional<AacStreamFormat> aacFormat_;
  std::optional<PcmFormat> pcmFormat_;
  int rateIdx_ = -1;
  int channels_ = 0;  // the channel configuration of the last good setup
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace tavro
