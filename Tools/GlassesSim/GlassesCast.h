#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Base/Bytes.h"

namespace tavro {

struct GlassesCastOptions {
  std::string name = "Ulvo";  // the display name the beacon announces
  // What the glasses send when asked to ("send"): their screen, a synthetic pattern with the
  // frame-number marker, and a tone.
  int width = 1280;
  int height = 720;
  int fps = 30;
  int bitrateBps = 6'000'000;
  double toneHz = 440;
  std::uint16_t videoPort = 5600;
  std::uint16_t audioPort = 5601;
};

// What the glasses made of a cast they received.
struct GlassesCastReport {
  std::int64_t pictures = 0;  // decoded pictures
  std::int64_t keyPictures = 0;
  int width = 0;
  int height = 0;
  std::optional<int> firstFrame;  // frame numbers read from the marker
  std::optional<int> lastFrame;
  std::int64_t unreadMarkers = 0;  // pictures whose marker did not read
  std::int64_t outOfOrder = 0;     // markers lower than the one before
  std::vector<double> latencyMs;   // decode time minus the AV-sync SEI's capture time
  std::int64_t soundFrames = 0;    // ADTS frames
  bool videoConnected = false;
  bool soundConnected = false;

  // "42 pictures 1920x886, frames 3..44, latency median 12.3 ms p95 20.1 ms, 80 sound frames, 0 out of order"
  std::string describe() const;
  // The value below which the share `p` (0 to 1) of the values lie, interpolated; 0 for none.
  static double percentile(std::vector<double> values, double p);
};

// The glasses' cast endpoint, as the simulator plays it. CAST "send" {host}: connects to
// host:5600 and host:5601 and streams H.264 (the broadcast's encoder, the synthetic screen with
// its frame-number marker, an AV-sync SEI in front of pictures) and ADTS AAC. CAST "receive":
// listens on 5600 and 5601, decodes what comes, reads the marker and the SEI, and answers the
// phone's beacon PROBE with its ANNOUNCE line; once a second while pictures or sound come, "so
// far N pictures, M sound frames". CAST "stop": closes both. Each change is told to `print` as one
// line beginning "cast: ".
class GlassesCast final {
 public:
  using Printer = std::function<void(const std::string&)>;

  explicit GlassesCast(GlassesCastOptions options = {}, Printer print = nullptr);
  ~GlassesCast();
  GlassesCast(const GlassesCast&) = delete;
  GlassesCast& operator=(const GlassesCast&) = delete;

  // The JSON payload of a CAST message from the phone.
  void handle(const Bytes& payload);
  void send(const std::string& host);
  void receive();
  void stop();

  // The cast being received (or the last one), so far.
  GlassesCastReport report() const;
  // Pictures sent so far.
  std::int64_t picturesSent() const;

  class Sender;
  class Receiver;

 private:
  GlassesCastOptions options_;
  Printer print_;
  mutable std::mutex mutex_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Receiver> receiver_;
  GlassesCastReport lastReport_;
};

}  // namespace tavro
