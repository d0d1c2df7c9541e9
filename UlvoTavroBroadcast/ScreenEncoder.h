#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Video/H264Compression.h"
#include "Platform/Video/PixelTransfer.h"
#include "UlvoTavroBroadcast/Encoding.h"

namespace tavro {

// Turns the phone's screen pictures into H.264 access units in Annex B form: scaled to fit the
// glasses (never enlarged), turned upright by each picture's orientation, encoded in real time
// (High profile, CABAC, no reordering, a key frame at least every second). Key frames begin with
// the parameter sets; no delimiter is written here. The bitrate starts at the ceiling of the
// picture size and moves between 2500 kbit/s and that ceiling on request.
class ScreenEncoder final : public VideoEncoding {
 public:
  static constexpr const char* tag = "VeziDiveTx";

  explicit ScreenEncoder(int fps = 60, int ceilingKbps = 40000);
  ~ScreenEncoder() override;

  // The orientation attached to a screen sample (up when missing, not a number or outside 1-8).
  static ImageOrientation orientation(const SampleBuffer& sample) { return sampleOrientation(sample); }
  // Clockwise quarter turns that make a picture of this orientation upright; mirrored ones are
  // turned like their plain counterparts and never flipped.
  static int rotation(ImageOrientation orientation);

  using VideoEncoding::encode;
  void encode(std::shared_ptr<const PixelBuffer> buffer, std::optional<std::int64_t> ptsUs,
              ImageOrientation orient) override;
  void requestKeyframe() override;
  void setBitrate(int kbps) override;
  int geometryCeilingKbps() override;
  int width() const override { return width_; }
  int height() const override { return height_; }
  int currentKbps() const override { return currentKbps_; }
  void stop() override;

  const int fps;
  const int ceilingKbps;

  // What the rate control is set to now: average bits per second, VBV rate and buffer (bits).
  struct Rate {
    std::int64_t average = 0;
    std::int64_t maxRate = 0;
    std::int64_t buffer = 0;
  };
  std::optional<Rate> rate();

 private:
  void rebuild(int srcW, int srcH, int rotation);
  void applyBitrate(int kbps);
  void emit(const H264Compression::Sample& sample);
  void teardown();

  std::mutex lock_;
  std::atomic<int> width_{0}, height_{0}, currentKbps_{0};
  int maxKbps_ = 0;
  std::unique_ptr<H264Compression> session_;
  std::shared_ptr<PixelBufferPool> outPool_;
  std::shared_ptr<StripeWorkers> workers_;
  std::unique_ptr<PixelTransfer> transfer_;
  std::unique_ptr<PixelRotation> rotator_;
  int rotation_ = 0;
  int srcW_ = 0, srcH_ = 0;
  bool forceKey_ = false;
  std::optional<std::int64_t> lastPtsUs_;
  bool warnedTurn_ = false;
};

}  // namespace tavro
