#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Broadcast/BroadcastSample.h"

namespace tavro {

// What the broadcast service captures the screen from. `capture` is called on the service's
// sample thread, one frame at a time; a null picture skips the frame.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::shared_ptr<const PixelBuffer> capture(std::int64_t frameNumber) = 0;
};

// A moving test pattern: a scrolling gradient, a band of fresh noise (so the encoder has real work
// at any bitrate) and, along the top, the frame number as 16 black and white cells that survive
// scaling, so a receiver can read back which frame it shows.
class SyntheticScreen final : public ScreenSource {
 public:
  static constexpr int MARKER_BITS = 16;
  // Cells across the width: the marker's cell side is width / CELLS_ACROSS.
  static constexpr int CELLS_ACROSS = 24;

  SyntheticScreen(int width, int height);
  int width() const override { return w_; }
  int height() const override { return h_; }
  std::shared_ptr<const PixelBuffer> capture(std::int64_t frameNumber) override;

  // Draws frame `frameNumber` into `out` (whose size must be this screen's).
  void draw(std::int64_t frameNumber, PixelBuffer& out) const;
  // The frame number in a picture of any size made from this pattern (scaled, encoded and
  // decoded), from its luma plane; none when the marker cannot be read.
  static std::optional<int> readFrameNumber(const std::uint8_t* luma, int stride, int width, int height);

 private:
  int w_;
  int h_;
};

// The X11 screen through the shared-memory extension, converted to full-range NV12. Null when no
// display can be opened.
std::unique_ptr<ScreenSource> makeX11Screen();

// What the service captures app audio (or the microphone) from. `next` gives the following
// buffer of `frames` frames in the source's own layout.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual PcmDescription format() const = 0;
  virtual int framesPerBuffer() const = 0;
  // The next buffer, or none when nothing is there yet (a live source that is behind).
  virtual std::optional<SampleBuffer> next() = 0;
};

// A sine tone, 32-bit float interleaved, as the phone's app audio often comes.
class ToneAudio final : public AudioSource {
 public:
  ToneAudio(double hz, double rate = 48000, int channels = 2, double level = 0.5, int framesPerBuffer = 1024);
  PcmDescription format() const override;
  int framesPerBuffer() const override { return frames_; }
  std::optional<SampleBuffer> next() override;

 private:
  double hz_, rate_, level_;
  int channels_, frames_;
  std::int64_t at_ = 0;
};

// A 16-bit PCM WAV file, played in a loop. Null when the file cannot be read or holds no whole frame.
std::unique_ptr<AudioSource> makeWavAudio(const std::filesystem::path& path, int framesPerBuffer = 1024);

// A capture device of the sound server through SDL2: the monitor of the default output (what
// apps play) unless `device` names another. Null when no such device opens.
std::unique_ptr<AudioSource> makeMonitorAudio(const std::string& device = {});

}  // namespace tavro
