#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Base/Bytes.h"
#include "Platform/Broadcast/BroadcastSample.h"

namespace tavro {

// What the broadcast session needs of its screen encoder: pictures in, Annex B access units out
// (parameter sets in front of key frames, no delimiter), key frames on request and a bitrate the
// link feedback moves below the ceiling of the current geometry.
class VideoEncoding {
 public:
  // One access unit, whether it is a key frame, its presentation time in microseconds.
  using AccessUnitHandler = std::function<void(Bytes bytes, bool key, std::int64_t us)>;

  virtual ~VideoEncoding() = default;

  // Set once by the owner before the first picture.
  AccessUnitHandler onAccessUnit;

  // A screen sample: its picture, presentation time and orientation; one without a picture is
  // ignored.
  void encode(const SampleBuffer& sample) {
    if (sample.image) encode(sample.image, sample.ptsUs, sampleOrientation(sample));
  }
  virtual void encode(std::shared_ptr<const PixelBuffer> buffer, std::optional<std::int64_t> ptsUs,
                      ImageOrientation orient) = 0;
  virtual void requestKeyframe() = 0;
  virtual void setBitrate(int kbps) = 0;
  virtual int geometryCeilingKbps() = 0;
  // Safe to read while a picture on another thread changes them.
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int currentKbps() const = 0;
  virtual void stop() = 0;
};

// What the session needs of its app-audio encoder: PCM samples in, ADTS frames out, each with the
// capture time of its first sample in microseconds, synchronously inside `encode`.
class AudioEncoding {
 public:
  using FrameHandler = std::function<void(Bytes frame, std::int64_t us)>;

  virtual ~AudioEncoding() = default;
  FrameHandler onFrame;
  virtual void encode(const SampleBuffer& sample) = 0;
};

// The encoders a broadcast uses unless told otherwise.
std::unique_ptr<VideoEncoding> makeScreenEncoder();
std::unique_ptr<AudioEncoding> makeAppAudioEncoder();

}  // namespace tavro
