#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cast/CastShared.h"
#include "Cast/CastTrace.h"
#include "Cast/CastWire.h"
#include "Platform/Broadcast/BroadcastSample.h"
#include "UlvoTavroBroadcast/BroadcastSession.h"
#include "UlvoTavroBroadcast/Encoding.h"

namespace tavro::test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10000ms) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// One port of the fake glasses: accepts one connection and keeps every byte it receives, as fast
// as it can or at `bytesPerSecond`; it can also stop reading or reset the connection.
class GlassesPort {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;     // 0: the system picks
    int receiveBuffer = 0;      // set before listen, so the accepted connection has it
    double bytesPerSecond = 0;  // 0: read at once
  };

  explicit GlassesPort(Options o) : options_(std::move(o)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options_.receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof options_.receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options_.port);
    ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~GlassesPort() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  GlassesPort(const GlassesPort&) = delete;
  GlassesPort& operator=(const GlassesPort&) = delete;

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  bool connected() const { return connected_; }
  Bytes bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  void setReading(bool on) { reading_ = on; }
  // Closes the connection with a reset.
  void reset() { resetAsked_ = true; }

 private:
  void run() {
    while (!stop_ && conn_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    connected_ = conn_ >= 0;
    auto began = std::chrono::steady_clock::now();
    std::size_t total = 0;
    while (!stop_ && conn_ >= 0) {
      if (resetAsked_) {
        linger hard{1, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(conn_);
        conn_ = -1;
        break;
      }
      std::size_t allowed = 65536;
      if (options_.bytesPerSecond > 0) {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double budget = t * options_.bytesPerSecond - static_cast<double>(total);
        allowed = budget < 1 ? 0 : std::min<std::size_t>(65536, static_cast<std::size_t>(budget));
      }
      if (!reading_ || allowed == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[65536];
      ssize_t n = ::read(conn_, buf, allowed);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), buf, buf + n);
    }
  }

  Options options_;
  int fd_ = -1;
  int conn_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, connected_{false}, reading_{true}, resetAsked_{false};
  mutable std::mutex mutex_;
  Bytes bytes_;
  std::thread thread_;
};

// The NAL unit types of an Annex B stream in order, with lone delimiters included.
inline std::vector<int> nalTypes(const Bytes& s) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) {
      out.push_back(s[i + 4] & 0x1F);
      i += 3;
    }
  }
  return out;
}

// A screen encoder whose access units say what they are: a key frame is SPS, PPS and an IDR
// slice, any other picture one non-IDR slice; each slice carries a running number. It keeps the
// real encoder's geometry and bitrate rules so the link feedback can be watched.
class ScriptedVideoEncoder final : public VideoEncoding {
 public:
  ScriptedVideoEncoder(int width = 498, int height = 1080, int ceiling = 14521, int current = 14521)
      : width_(width), height_(height), ceiling_(ceiling), current_(current) {}

  using VideoEncoding::encode;
  void encode(std::shared_ptr<const PixelBuffer>, std::optional<std::int64_t> ptsUs, ImageOrientation) override {
    bool key;
    std::uint32_t n;
    {
      std::lock_guard lock(mutex_);
      key = forceKey_ || count_ == 0;
      forceKey_ = false;
      n = count_++;
      keys_.push_back(key);
    }
    Bytes au;
    if (key) au = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    // The number in bytes with the top bit set, so no run of zeros can look like a start code.
    Bytes slice{0,
                0,
                0,
                1,
                static_cast<std::uint8_t>(key ? 0x65 : 0x41),
                static_cast<std::uint8_t>(0x80 | ((n >> 7) & 0x7F)),
                static_cast<std::uint8_t>(0x80 | (n & 0x7F)),
                0x80};
    au.insert(au.end(), slice.begin(), slice.end());
    au.resize(au.size() + padding_, 0x55);
    if (onAccessUnit) onAccessUnit(std::move(au), key, ptsUs.value_or(hostClockUs()));
  }
  void requestKeyframe() override {
    std::lock_guard lock(mutex_);
    forceKey_ = true;
  }
  void setBitrate(int kbps) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(kbps);
    current_ = kbps;
  }
  int geometryCeilingKbps() override { return ceiling_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int currentKbps() const override { return current_; }
  void stop() override { stopped_ = true; }

  std::vector<bool> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  std::vector<int> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void setPadding(std::size_t bytes) { padding_ = bytes; }

 private:
  mutable std::mutex mutex_;
  const int width_, height_, ceiling_;
  std::atomic<int> current_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> padding_{0};
  bool forceKey_ = false;
  std::uint32_t count_ = 0;
  std::vector<bool> keys_;
  std::vector<int> asked_;
};

// An app-audio encoder that makes one ADTS frame of `payload` bytes per sample, stamped with the
// sample's time.
class ScriptedAudioEncoder final : public AudioEncoding {
 public:
  explicit ScriptedAudioEncoder(int payload = 16) : payload_(payload) {}
  void encode(const SampleBuffer& sample) override {
    ++encoded;
    auto h = CastWire::adtsHeader(payload_, 3, 2);
    Bytes f(h.begin(), h.end());
    f.resize(f.size() + static_cast<std::size_t>(payload_), static_cast<std::uint8_t>(encoded.load()));
    if (onFrame) onFrame(std::move(f), sample.ptsUs.value_or(0));
  }
  std::atomic<int> encoded{0};

 private:
  int payload_;
};

inline SampleBuffer screenSample(std::optional<std::int64_t> us, int w = 64, int h = 64) {
  SampleBuffer s;
  s.image = PixelBuffer::make(w, h);
  s.ptsUs = us;
  return s;
}

inline SampleBuffer audioSample(std::int64_t us, std::int64_t frames = 1024) {
  SampleBuffer s;
  PcmDescription d;
  d.sampleRate = 48000;
  d.channelsPerFrame = 2;
  d.bitsPerChannel = 16;
  d.formatFlags = PcmDescription::FLAG_PACKED;
  s.format = d;
  s.data = std::make_shared<Bytes>(static_cast<std::size_t>(frames) * 4, 0);
  s.numSamples = frames;
  s.ptsUs = us;
  return s;
}

// The messages of the trace lines of one tag, oldest first (draining the list).
inline std::vector<std::string> traceOf(const std::string& tag, std::vector<std::string>& kept) {
  for (const auto& line : CastTrace::drain()) {
    const std::string mark = " " + tag + ": ";
    auto at = line.find(mark);
    if (at != std::string::npos) kept.push_back(line.substr(at + mark.size()));
  }
  return kept;
}

}  // namespace tavro::test
