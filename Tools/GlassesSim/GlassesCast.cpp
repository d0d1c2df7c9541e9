/*
 * Plays either end of a cast over two TCP connections, one for H.264 pictures and one for AAC
 * sound. GlassesCast turns control messages into a Sender or a Receiver, after stopping what ran
 * before. The Sender encodes pictures on one queue and sound on another; the sound side leaves its
 * last send time under a mutex, and the picture side builds its sync message from it. The Receiver
 * polls its sockets on one thread, cuts the bytes into NAL units, gathers those into pictures,
 * decodes them and fills a report that other threads copy under a lock.
 */
#include "Tools/GlassesSim/GlassesCast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Cast/CastShared.h"
#include "Cast/CastWire.h"
#include "Link/Wire.h"
#include "Platform/Audio/AacConverter.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/DnsSdPublisher.h"
#include "Platform/Network/Lan.h"
#include "Platform/Network/TcpOut.h"
#include "Platform/Video/H264Compression.h"
#include "Platform/Video/H264Decompression.h"
#include "Platform/Video/NalUnits.h"
#include "Platform/Video/VideoFormat.h"
#include "Tools/GlassesSim/GlassesBeacon.h"

namespace tavro {

namespace {

void append(Bytes& out, const Bytes& b) {
  out.insert(out.end(), b.begin(), b.end());
}

template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// Works on its own sorted copy, so the caller's values keep their order. The rank p * (n - 1) may
// fall between two values, which are then blended: for 10, 20, 30, 40 and p = 0.95 the rank is
// 2.85, giving 30 + 10 * 0.85 = 38.5. The min keeps hi on the last value when p is 1; p outside 0
// to 1 would index past the ends.
double GlassesCastReport::percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Frame numbers print as -1..-1 when no marker was read, and both latencies as 0.0 when no picture
// carried a capture time. snprintf cuts the text at 255 characters.
std::string GlassesCastReport::describe() const {
  char line[256];
  std::snprintf(
      line, sizeof line,
      "%lld pictures %dx%d, frames %d..%d, latency median %.1f ms p95 %.1f ms, %lld sound frames, %lld out of order",
      static_cast<long long>(pictures), width, height, firstFrame.value_or(-1), lastFrame.value_or(-1),
      percentile(latencyMs, 0.5), percentile(latencyMs, 0.95), static_cast<long long>(soundFrames),
      static_cast<long long>(outOfOrder));
  return line;
}

// ---- sending: the glasses' screen and sound to the phone

class GlassesCast::Sender {
 public:
  Sender(const GlassesCastOptions& o, std::string host, Printer print)
      : o_(o), host_(std::move(host)), print_(std::move(print)), screen_(o.width, o.height) {}
  ~Sender() {
    videoTimer_.cancel();
    audioTimer_.cancel();
    video_.sync([] {});
    audio_.sync([] {});
  }

  // Connecting can block for seconds, so it happens on the queues and the caller returns at once.
  // Each opening task also sets its queue's timer, so frame and sound run only after their
  // connection was made.
  void start() {
    video_.async([this] { openVideo(); });
    audio_.async([this] { openAudio(); });
  }
  std::int64_t sent() const { return sent_; }

 private:
  // Null after 20 failed tries. The pauses alone add up to 2 s (20 times 100 ms), on top of the
  // time the connects take.
  static std::unique_ptr<TcpOut> dial(const std::string& host, std::uint16_t port) {
    // The phone listens before it asks; a few tries cover a listener still coming up.
    for (int attempt = 0; attempt < 20; ++attempt) {
      try {
        return TcpOut::connect(host, port, 2.0, std::nullopt);
      } catch (const TcpOut::Failure&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return nullptr;
  }

  void openVideo() {
    videoOut_ = dial(host_, o_.videoPort);
    if (!videoOut_) {
      say("cast: cannot reach " + host_ + ":" + std::to_string(o_.videoPort));
      return;
    }
    H264Compression::Settings s;
    s.width = o_.width;
    s.height = o_.height;
    s.fps = o_.fps;
    s.averageBps = o_.bitrateBps;
    encoder_ = H264Compression::create(s);
    if (!encoder_) return;
    picture_ = encoder_->makeInputBuffer();
    // The max keeps a zero or negative fps from dividing by zero. 30 fps gives a period of 33333
    // us.
    const auto period = std::chrono::microseconds(1'000'000 / std::max(1, o_.fps));
    videoTimer_ = video_.repeating(period, [this] { frame(); });
  }

  void openAudio() {
    audioOut_ = dial(host_, o_.audioPort);
    if (!audioOut_) return;
    aac_ = AacConverter::create(48000, 2, 128000);
    tone_ = std::make_unique<ToneAudio>(o_.toneHz, 48000, 2, 0.3, 1024);
    // One tick for each 1024-sample buffer: at 48000 Hz that is 21333 us, with the fraction cut
    // off.
    audioTimer_ = audio_.repeating(std::chrono::microseconds(1024 * 1'000'000 / 48000), [this] { sound(); });
  }

  void frame() {
    if (!videoOut_ || !encoder_) return;
    // Counts pictures drawn, while sent_ counts pictures written. One that fails to encode leaves
    // a gap in the marker numbers the other side reads.
    const std::int64_t n = frames_++;
    screen_.draw(n, *picture_);
    const std::int64_t us = hostClockUs();
    if (n == 0) {
      say("cast: sending to " + host_ + " (" + std::to_string(o_.width) + "x" + std::to_string(o_.height) + ", " +
          std::to_string(o_.fps) + " fps, frame 0 at " + std::to_string(us) + " us)");
    }
    // Builds one access unit in this order: sync SEI if there is one, parameter sets for a sync
    // sample, the slices, then a delimiter. The callback holds the local `us` by reference, so it
    // has to run before frame returns.
    encoder_->encodeFrame(*picture_, us, false, [&](int status, std::optional<H264Compression::Sample> sample) {
      if (status != 0 || !sample) return;
      Bytes au;
      {
        std::lock_guard lock(syncMutex_);
        if (lastAudioUs_ && CastWire::syncApplies(us, *lastAudioUs_)) {
          // audioIndex_ is already one past the last sound frame written, hence the minus one:
          // after the first frame it is 1 and the SEI names frame 0.
          append(au, CastWire::avSyncSei(us, audioIndex_ - 1, *lastAudioUs_));
        }
      }
      // Parameter sets travel with each sync sample, so a reader that joins late can start
      // decoding there.
      if (sample->sync) {
        for (const auto& ps : sample->parameterSets) {
          append(au, CastWire::startCode);
          append(au, ps);
        }
      }
      // The encoder's sample has a 4-byte big-endian length before each NAL unit, while the stream
      // wants start codes. A length of 5 at offset 0 copies bytes 4 to 8 and moves on to offset 9.
      for (std::size_t at = 0; at + 4 <= sample->data.size();) {
        const std::uint32_t len = *readBE<std::uint32_t>(sample->data, static_cast<std::ptrdiff_t>(at));
        append(au, CastWire::startCode);
        au.insert(au.end(), sample->data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  sample->data.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + len;
      }
      // The delimiter goes behind the picture, not in front of it. It lets the reader close the
      // unit now; otherwise it would wait for the next picture, about 33 ms later at 30 fps.
      append(au, CastWire::aud);
      try {
        videoOut_->write(au);
        ++sent_;
      } catch (const TcpOut::Failure& e) {
        say("cast: video stopped: " + e.description());
        // With the connection gone, frame returns at its first check. The timer keeps firing until
        // the Sender is destroyed.
        videoOut_.reset();
      }
    });
  }

  void sound() {
    if (!audioOut_ || !aac_) return;
    auto buffer = tone_->next();
    const std::int64_t us = hostClockUs();
    const auto* f = reinterpret_cast<const float*>(buffer->data->data());
    // Two interleaved channels, so a 1024-sample buffer makes 2048 values.
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(buffer->numSamples) * 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(f[i] * 32767);
    aac_->push(pcm.data(), static_cast<int>(buffer->numSamples));
    for (auto& packet : aac_->pull(8)) {
      auto header = CastWire::adtsHeader(static_cast<int>(packet.size()), 3, 2);
      Bytes frame(header.begin(), header.end());
      append(frame, packet);
      try {
        audioOut_->write(frame);
        // Taken after the write, so a slow network write on the sound side does not hold up the
        // video queue at this mutex.
        std::lock_guard lock(syncMutex_);
        ++audioIndex_;
        lastAudioUs_ = us;
      } catch (const TcpOut::Failure&) {
        audioOut_.reset();
        std::lock_guard lock(syncMutex_);
        // Without a last sound time, frame leaves the sync SEI out and does not refer to sound
        // that has stopped.
        lastAudioUs_.reset();
        return;
      }
    }
  }

  void say(const std::string& line) {
    if (print_) print_(line);
  }

  const GlassesCastOptions o_;
  const std::string host_;
  const Printer print_;
  SyntheticScreen screen_;
  std::unique_ptr<TcpOut> videoOut_;  // video_
  std::unique_ptr<TcpOut> audioOut_;  // audio_
  std::unique_ptr<H264Compression> encoder_;
  std::shared_ptr<PixelBuffer> picture_;
  std::unique_ptr<AacConverter> aac_;
  std::unique_ptr<ToneAudio> tone_;
  std::int64_t frames_ = 0;
  // Atomic because picturesSent reads it from the caller's thread while the video queue counts.
  std::atomic<std::int64_t> sent_{0};
  // Guards audioIndex_ and lastAudioUs_, which the audio queue writes and the video queue reads as
  // a pair.
  std::mutex syncMutex_;
  std::int64_t audioIndex_ = 0;
  std::optional<std::int64_t> lastAudioUs_;
  // Members are destroyed in reverse order, so the timers and queues go before the encoder,
  // connections and screen that their tasks use. Keep them declared last.
  DispatchQueue video_{"glasses-cast-video"};
  DispatchQueue audio_{"glasses-cast-audio"};
  Timer videoTimer_;
  Timer audioTimer_;
};

// ---- receiving: the phone's screen and sound

class GlassesCast::Receiver {
 public:
  Receiver(const GlassesCastOptions& o, Printer print)
      : o_(o), print_(std::move(print)), beacon_("ulvo-sim", o.videoPort, o.name) {}
  // The thread is joined before the descriptors are closed because run polls and reads them. A
  // quiet loop sees the cleared flag within the 100 ms poll timeout.
  ~Receiver() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    for (int fd : {videoListen_, audioListen_, video_, audio_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool start() {
    videoListen_ = listenOn(o_.videoPort);
    audioListen_ = listenOn(o_.audioPort);
    if (videoListen_ < 0) {
      say("cast: cannot listen on " + std::to_string(o_.videoPort));
      return false;
    }
    // Not fatal: a phone that already knows the address can still connect to the listening ports.
    if (!beacon_.start()) say("cast: the beacon port is taken");
    // On a real network (a namespace run) the receiver is also announced through DNS-SD; on
    // loopback there is no daemon to speak to.
    if (!Lan::loopback()) {
      std::string why;
      published_ = DnsSdPublication::publish(o_.name, CastShared::bonjourType, o_.videoPort, &why);
      say(published_ ? "cast: published " + o_.name + " through DNS-SD" : "cast: no DNS-SD: " + why);
    }
    // Has to be true before the thread starts, or run would end on its first check.
    running_ = true;
    thread_ = startNamedThread("glasses-cast-rx", [this] { run(); });
    say("cast: receiving on " + std::string(Lan::listenAddress()) + ":" + std::to_string(o_.videoPort) +
        ", announcing \"" + beacon_.line() + "\"");
    return true;
  }

  GlassesCastReport report() const {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  static int listenOn(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, Lan::listenAddress(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    while (running_) {
      progress();
      // The set is rebuilt on each pass because the connections change. poll skips negative
      // descriptors, so a connection that is not there needs no special case.
      pollfd p[4] = {{videoListen_, POLLIN, 0}, {audioListen_, POLLIN, 0}, {video_, POLLIN, 0}, {audio_, POLLIN, 0}};
      if (::poll(p, 4, 100) <= 0) continue;
      // The newest connection on a port replaces the older one.
      if (p[0].revents & POLLIN) replace(video_, videoListen_, true);
      if (p[1].revents & POLLIN) replace(audio_, audioListen_, false);
      if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) readVideo();
      if (p[3].revents & (POLLIN | POLLHUP | POLLERR)) readAudio();
    }
  }

  // Once a second while something comes, what has come so far, so a reader can follow the cast
  // without stopping it.
  void progress() {
    const auto now = std::chrono::steady_clock::now();
    if (now - progressAt_ < std::chrono::seconds(1)) return;
    progressAt_ = now;
    std::int64_t pictures, sound;
    {
      // Only the two counts are copied under the lock; the printing happens outside it, so
      // report() does not wait for the printer.
      std::lock_guard lock(mutex_);
      pictures = report_.pictures;
      sound = report_.soundFrames;
    }
    if (pictures == saidPictures_ && sound == saidSound_) return;
    saidPictures_ = pictures;
    saidSound_ = sound;
    say("cast: so far " + std::to_string(pictures) + " pictures, " + std::to_string(sound) + " sound frames");
  }

  // A failed accept leaves the present connection as it is. The connected flags in the report are
  // only ever set here, so they tell that a connection came at some time, not that it is still
  // open.
  void replace(int& conn, int listener, bool video) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (conn >= 0) ::close(conn);
    conn = fd;
    std::lock_guard lock(mutex_);
    (video ? report_.videoConnected : report_.soundConnected) = true;
    if (video) {
      buf_.clear();
      nalStart_.reset();
    }
  }

  // What a connection has for us, appended to `into`; at its end it is closed and false comes back.
  static bool readSome(int& fd, Bytes& into) {
    // One read per wake-up; if more than 64 KiB is waiting, poll reports the socket again on the
    // next pass.
    std::uint8_t chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
    into.insert(into.end(), chunk, chunk + n);
    return true;
  }

  void readVideo() {
    if (readSome(video_, buf_)) split();
  }

  // Counts ADTS frames by walking their headers, without decoding the sound. Where no valid header
  // stands, it moves on one byte at a time until it finds the next one.
  void readAudio() {
    if (!readSome(audio_, adts_)) return;
    std::size_t i = 0;
    while (i + 7 <= adts_.size()) {
      // The mask leaves out the version bit and the checksum bit, so frames pass with either value
      // of those.
      if (adts_[i] != 0xFF || (adts_[i + 1] & 0xF6) != 0xF0) {
        ++i;
        continue;
      }
      // The 13-bit length is spread over three bytes and includes the header. With bytes 3 to 5 as
      // 0x80, 0x20, 0x5F it is 0 + 256 + 2 = 258. A length of 7 or less holds no sound, so it is
      // taken for a false match.
      const std::size_t len =
          (std::size_t(adts_[i + 3] & 3) << 11) | (std::size_t(adts_[i + 4]) << 3) | (adts_[i + 5] >> 5);
      if (len <= 7) {
        ++i;
        continue;
      }
      // The rest of this frame has not arrived; its bytes stay in adts_ and are looked at again
      // after the next read.
      if (i + len > adts_.size()) break;
      i += len;
      std::lock_guard lock(mutex_);
      ++report_.soundFrames;
    }
    adts_.erase(adts_.begin(), adts_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // The glasses' own reader: NAL units between start codes, an access unit closed by its
  // delimiter as soon as the delimiter's header is in, the AV-sync SEI read for the capture time
  // of the picture behind it.
  void split() {
    std::size_t i = scan_;
    while (i + 3 <= buf_.size()) {
      if (buf_[i] == 0 && buf_[i + 1] == 0 && buf_[i + 2] == 1) {
        if (i + 3 >= buf_.size()) break;  // the header byte decides; wait for it
        if (nalStart_) {
          // Zeros before a start code belong to the code's longer form or to padding, since a NAL
          // unit does not end in a zero byte. In AA BB 00 00 00 01 the match is at offset 3 and e
          // steps back to 2, leaving AA BB.
          std::size_t e = i;
          while (e > *nalStart_ && buf_[e - 1] == 0) --e;
          if (e > *nalStart_) {
            nal(Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(*nalStart_),
                      buf_.begin() + static_cast<std::ptrdiff_t>(e)));
          }
        }
        // Comes after the nal call above, so the picture's last slice is already in au_ when the
        // picture is decoded.
        if ((buf_[i + 3] & 0x1F) == 9) picture();
        nalStart_ = i + 3;
        i += 3;
        continue;
      }
      ++i;
    }
    // Drops what is finished and keeps an open NAL unit from its header byte on. With none open, a
    // few last bytes stay, in case a start code is split between two reads. scan_ and nalStart_
    // are then moved to match the shortened buffer.
    const std::size_t keep = nalStart_ ? *nalStart_ : (i > 3 ? i - 3 : 0);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep));
    scan_ = i - keep;
    if (nalStart_) nalStart_ = 0;
  }

  void nal(const Bytes& n) {
    switch (n[0] & 0x1F) {
      case 1:
      case 5:
        // Slices are stored with a 4-byte length in place of the start code, matching the 4 given
        // to makeAvcC. The low five bits are the type: 0x65 gives 5, a key slice, and 0x41 gives
        // 1.
        appendBE(au_, static_cast<std::uint32_t>(n.size()));
        append(au_, n);
        key_ = key_ || (n[0] & 0x1F) == 5;
        break;
      case 6: sei(n); break;
      case 7: sps_ = n; break;
      case 8: pps_ = n; break;
      default: break;  // delimiters close their unit as they begin (in `split`)
    }
  }

  void sei(const Bytes& n) {
    const Bytes rbsp = rbspOf(n);
    // Byte 0 is the payload type and byte 1 its size, then come 16 bytes of UUID and 8 of time, so
    // the time starts at 18 and 26 bytes are needed. Other SEI messages are passed over.
    if (rbsp.size() < 26 || rbsp[0] != 5 ||
        !std::equal(CastWire::avSyncUuid.begin(), CastWire::avSyncUuid.end(), rbsp.begin() + 2)) {
      return;
    }
    captureUs_ = readBE<std::int64_t>(rbsp, 18);
  }

  void picture() {
    if (au_.empty()) return;
    // A decoder is made or replaced only at a key picture, as later pictures build on earlier
    // ones. New parameter sets that arrive before then just wait in sps_ and pps_.
    if (key_ && (!decoder_ || sps_ != decoderSps_ || pps_ != decoderPps_)) {
      decoder_ = H264Decompression::create(VideoFormatDescription::makeAvcC(sps_, pps_, 4));
      decoderSps_ = sps_;
      decoderPps_ = pps_;
    }
    if (decoder_) {
      const bool key = key_;
      const auto capture = captureUs_;
      // Filled inside the callback and read after decode, so the callback must have run by then.
      // The line is printed once the lock has been released.
      std::optional<std::int64_t> firstAt;
      decoder_->decode(au_.data(), au_.size(), [&](const PictureView& v) {
        const std::int64_t now = hostClockUs();
        auto number = SyntheticScreen::readFrameNumber(v.planes[0], v.strides[0], v.width, v.height);
        std::lock_guard lock(mutex_);
        if (report_.pictures == 0) firstAt = now;
        ++report_.pictures;
        if (key) ++report_.keyPictures;
        report_.width = v.width;
        report_.height = v.height;
        if (!number) {
          ++report_.unreadMarkers;
        } else {
          if (!report_.firstFrame) report_.firstFrame = number;
          // The same number again is a still screen sent once more, not a fault.
          if (report_.lastFrame && *number < *report_.lastFrame) ++report_.outOfOrder;
          report_.lastFrame = number;
        }
        // Both times are in microseconds, so a difference of 12300 is stored as 12.3 ms. Pictures
        // without a sync SEI add no latency value.
        if (capture) report_.latencyMs.push_back(static_cast<double>(now - *capture) / 1000.0);
      });
      // On the machine's monotonic clock, which another process on the same machine reads too.
      if (firstAt) say("cast: first picture at " + std::to_string(*firstAt) + " us");
    }
    // This state belongs to one access unit and is cleared even when nothing was decoded. Pictures
    // that come before the first key picture are dropped this way.
    au_.clear();
    key_ = false;
    captureUs_.reset();
  }

  void say(const std::string& line) {
    if (print_) print_(line);
  }

  const GlassesCastOptions o_;
  const Printer print_;
  GlassesBeacon beacon_;
  std::unique_ptr<DnsSdPublication> published_;
  int videoListen_ = -1, audioListen_ = -1, video_ = -1, audio_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  // On the thread.
  std::chrono::steady_clock::time_point progressAt_{};
  std::int64_t saidPictures_ = 0, saidSound_ = 0;
  Bytes buf_;
  std::size_t scan_ = 0;
  std::optional<std::size_t> nalStart_;
  Bytes adts_;
  Bytes au_;
  bool key_ = false;
  Bytes sps_, pps_, decoderSps_, decoderPps_;
  std::optional<std::int64_t> captureUs_;
  std::unique_ptr<H264Decompression> decoder_;
  // Guards report_ alone; the parsing and decoding state stays on the receiving thread.
  mutable std::mutex mutex_;
  GlassesCastReport report_;
};

// ---- the endpoint

GlassesCast::GlassesCast(GlassesCastOptions options, Printer print)
    : options_(std::move(options)), print_(std::move(print)) {}

// stop may print a closing line, so whatever the printer refers to must still be alive here.
GlassesCast::~GlassesCast() {
  stop();
}

// Other actions are ignored, and so is a "send" without a host, which leaves a running cast as it
// is.
void GlassesCast::handle(const Bytes& payload) {
  const Wire::Dict request = Wire::parse(payload);
  const auto action = Wire::text(request, "action");
  if (action == "send") {
    if (auto host = Wire::text(request, "host")) send(*host);
  } else if (action == "receive") {
    receive();
  } else if (action == "stop") {
    stop();
  }
}

// stop takes the same non-recursive mutex, so it has to be called before the lock.
void GlassesCast::send(const std::string& host) {
  stop();
  std::lock_guard lock(mutex_);
  sender_ = std::make_unique<Sender>(options_, host, print_);
  sender_->start();
}

// If the video port cannot be had, the receiver is dropped and report() goes on giving the
// previous result. Receiver::start prints while mutex_ is held, so the printer must not call back
// into this object.
void GlassesCast::receive() {
  stop();
  std::lock_guard lock(mutex_);
  receiver_ = std::make_unique<Receiver>(options_, print_);
  if (!receiver_->start()) receiver_.reset();
}

// Both halves are moved out under the lock but destroyed after it, so a slow thread join does not
// block report() or picturesSent(). With nothing running it does nothing and prints nothing, so
// repeated calls do no harm.
void GlassesCast::stop() {
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Receiver> receiver;
  {
    std::lock_guard lock(mutex_);
    sender = std::move(sender_);
    receiver = std::move(receiver_);
    if (receiver) lastReport_ = receiver->report();
  }
  if (sender) {
    const auto n = sender->sent();
    sender.reset();
    if (print_) print_("cast: stopped sending after " + std::to_string(n) + " pictures");
  }
  if (receiver) {
    receiver.reset();
    if (print_) print_("cast: received " + lastReport_.describe());
  }
}

// A running receiver gives its live numbers. After stop, the copy saved there is returned, and a
// later send does not wipe it.
GlassesCastReport GlassesCast::report() const {
  std::lock_guard lock(mutex_);
  return receiver_ ? receiver_->report() : lastReport_;
}

// Falls back to 0 once sending has stopped; the final count appears only in the line that stop
// prints.
std::int64_t GlassesCast::picturesSent() const {
  std::lock_guard lock(mutex_);
  return sender_ ? sender_->sent() : 0;
}

}  // namespace tavro
