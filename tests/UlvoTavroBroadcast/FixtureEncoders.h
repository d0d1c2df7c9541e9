#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "UlvoTavroBroadcast/Encoding.h"

namespace tavro {

// Encoders for tests that replay a stream made with x264 and AAC frames made with libavcodec, so
// a broadcast sends valid H.264 and ADTS whose bytes are known in advance.
// The video one keeps the screen encoder's geometry, ceiling and bitrate rules (so the link
// feedback moves it as it would the real one); its pictures are the fixture's, whatever it is
// given. The audio one emits one fixture frame for every 1024 frames of input, stamped from the
// input's capture times.
class FixtureVideoEncoder final : public VideoEncoding {
 public:
  struct Unit {
    Bytes bytes;
    bool key = false;
  };
  explicit FixtureVideoEncoder(std::vector<Unit> units, int fps = 60, int ceilingKbps = 40000);
  // The access units in `dir`/screen.au; none when the file is missing.
  static std::vector<Unit> load(const std::filesystem::path& dir);

  using VideoEncoding::encode;
  void encode(std::shared_ptr<const PixelBuffer> buffer, std::optional<std::int64_t> ptsUs,
              ImageOrientation orient) override;
  void requestKeyframe() override;
  void setBitrate(int kbps) override;
  int geometryCeilingKbps() override;
  int width() const override { return width_; }
  int height() const override { return height_; }
  int currentKbps() const override { return current_; }
  void stop() override {}

 private:
  std::vector<Unit> units_;
  const int fps_;
  const int ceiling_;
  std::mutex mutex_;
  std::atomic<int> width_{0}, height_{0}, current_{0}, max_{0};
  int srcW_ = 0, srcH_ = 0, turns_ = -1;
  std::size_t next_ = 0;
  bool forceKey_ = false;
  std::optional<std::int64_t> lastUs_;
};

class FixtureAudioEncoder final : public AudioEncoding {
 public:
  explicit FixtureAudioEncoder(std::vector<Bytes> frames);
  // The raw AAC frames in `dir`/tone.aac; none when the file is missing.
  static std::vector<Bytes> load(const std::filesystem::path& dir);
  void encode(const SampleBuffer& sample) override;

 private:
  std::vector<Bytes> frames_;
  std::size_t next_ = 0;
  std::int64_t fed_ = 0;
  std::int64_t out_ = 0;
  std::deque<std::pair<std::int64_t, std::int64_t>> anchors_;  // (frame, us)
};

// Where the fixtures are: ULVO_CAST_FIXTURES when set, else the build tree's.
std::filesystem::path castFixtureDir();

}  // namespace tavro
