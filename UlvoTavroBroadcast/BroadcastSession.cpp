/*
 * Takes the phone's samples through the encoders to two TCP connections, one for picture and one
 * for sound. A timer on ctl_ first looks for the glasses' address and connects, then sends
 * heartbeats, repeats a still screen and feeds write times back into the bitrate. Encoded data
 * goes to q_ for video and aq_ for audio, and each socket is used only on its own queue, so a
 * blocked write does not hold up capture. lock_ guards the flags and counters these threads share
 * and is not held during a write. stop() takes effect once and closes the way for new samples
 * first.
 */
#include "UlvoTavroBroadcast/BroadcastSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Cast/CastTrace.h"
#include "Cast/CastWire.h"

namespace tavro {

namespace {

void note(const std::string& message) {
  CastTrace::note(BroadcastSession::TAG, message);
}

double elapsedMs(Instant since) {
  return std::chrono::duration<double, std::milli>(Clock::shared().now() - since).count();
}

}  // namespace

std::shared_ptr<BroadcastSession> BroadcastSession::make(FailHandler onFail) {
  return make(std::move(onFail), Options{});
}

std::shared_ptr<BroadcastSession> BroadcastSession::make(FailHandler onFail, Options options) {
  // wire() needs weak_from_this(), which is empty until a shared_ptr owns the object, so it cannot
  // run in the constructor.
  std::shared_ptr<BroadcastSession> s(new BroadcastSession(std::move(onFail), std::move(options)));
  s->wire();
  return s;
}

BroadcastSession::BroadcastSession(FailHandler onFail, Options options)
    : onFail_(std::move(onFail)),
      options_(std::move(options)),
      encoder_(options_.makeVideo()),
      aac_(options_.makeAudio()),
      startedAt_(CastShared::now()),
      winStart_(startedAt_) {}

void BroadcastSession::wire() {
  // The session owns the encoders and they own these callbacks; a strong pointer here would form a
  // cycle and keep the session alive for good.
  std::weak_ptr<BroadcastSession> weak = weak_from_this();
  encoder_->onAccessUnit = [weak](Bytes bytes, bool, std::int64_t us) {
    if (auto self = weak.lock()) self->queueVideo(std::move(bytes), us);
  };
  aac_->onFrame = [weak](Bytes frame, std::int64_t us) {
    if (auto self = weak.lock()) self->queueAudio(std::move(frame), us);
  };
}

BroadcastSession::~BroadcastSession() {
  timer_.cancel();
  hostNote_.reset();
}

// The values are stored before the notification is posted. A Darwin notification carries no data,
// so a listener has to read the defaults and must find the new state there.
void BroadcastSession::setState(BroadcastState state) {
  UserDefaults& d = CastShared::defaults();
  d.set(CastShared::Key::state, std::string(rawValue(state)));
  d.set(CastShared::Key::beat, CastShared::now());
  DarwinNotify::post(CastShared::Note::changed);
}

void BroadcastSession::start() {
  // Both the give-up time and the test of the address's age count from here.
  startedAt_ = CastShared::now();
  setState(BroadcastState::waiting);
  note("broadcast started — waiting for the glasses' address");
  std::weak_ptr<BroadcastSession> weak = weak_from_this();
  hostNote_ = std::make_unique<DarwinNotify>(CastShared::Note::host, [weak] {
    if (auto self = weak.lock()) {
      // Moves to ctl_, where tick() runs too, so the notification only saves the wait for the next
      // tick and tryHost() keeps to one queue.
      self->ctl_.async([weak] {
        if (auto s = weak.lock()) s->tryHost();
      });
    }
  });
  timer_ = ctl_.repeating(std::chrono::milliseconds(250), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void BroadcastSession::tryHost() {
  {
    std::lock_guard guard(lock_);
    if (sending_ || stopped_) return;
  }
  UserDefaults& d = CastShared::defaults();
  std::string address = d.string(CastShared::Key::host).value_or("");
  double hostAt = d.real(CastShared::Key::hostAt).value_or(0);
  if (address.empty() || !CastShared::hostUsable(hostAt, startedAt_)) return;
  // State and log change only with a new address, not with each retry to the same one.
  if (host_ != address) {
    host_ = address;
    setState(BroadcastState::connecting);
    note("glasses at " + address + " — connecting");
  }
  double t = CastShared::now();
  // The tick comes every 250 ms and notifications come on top, so attempts are spaced here. The
  // time is taken before connecting and thus also counts the seconds a failed attempt used up.
  if (t - lastConnectTry_ < CONNECT_RETRY_S) return;
  lastConnectTry_ = t;

  std::unique_ptr<TcpOut> video;
  try {
    // Connecting can take until the timeout, so it runs without lock_; samples can still be stored
    // meanwhile.
    video = TcpOut::connect(address, options_.videoPort, CONNECT_TIMEOUT_S, VIDEO_SEND_BUFFER);
  } catch (const TcpOut::Failure& f) {
    ++connectFailures_;
    // Logs failures 1, 5, 9 and so on.
    if (connectFailures_ % 4 == 1) note("connect " + address + ": " + f.description() + " — retrying");
    return;
  }
  // Linux doubles the asked size and caps it at its maximum: the buffer really in use.
  note("video send buffer " + std::to_string(VIDEO_SEND_BUFFER) + " B asked, " +
       std::to_string(video->effectiveSendBuffer()) + " B in effect");
  // Waits until the socket is in place on its queue, ahead of sending_ letting the first frame
  // through.
  q_.sync([&] { videoOut_ = std::move(video); });

  // Sound is optional: if its port refuses, audioLive_ is not set, audio() drops its samples and
  // the picture goes on alone.
  try {
    auto sound = TcpOut::connect(address, options_.audioPort, CONNECT_TIMEOUT_S, AUDIO_SEND_BUFFER);
    aq_.sync([&] { audioOut_ = std::move(sound); });
    {
      std::lock_guard guard(lock_);
      audioLive_ = true;
    }
    note("sending sound to " + address + ":" + std::to_string(options_.audioPort));
  } catch (const TcpOut::Failure&) {
    note("no sound port on the glasses — picture only");
  }
  {
    std::lock_guard guard(lock_);
    sending_ = true;
  }
  setState(BroadcastState::sending);
  // Has to follow sending_ = true, or resendStill() would return at once. It gives the glasses a
  // picture even if nothing on the screen moves.
  resendStill(true);
  note("connected to " + address + ":" + std::to_string(options_.videoPort));
}

void BroadcastSession::video(const SampleBuffer& sample) {
  bool live, busy;
  {
    std::lock_guard guard(lock_);
    if (sample.image) {
      // Kept even before there is a connection, so that the first picture after connecting can be
      // the current screen.
      still_ = Still{sample.image, sampleOrientation(sample)};
      stillSent_ = false;
      lastFrameAt_ = CastShared::now();
    }
    live = sending_ && !stopped_;
    // Frames are dropped before encoding. Dropping an encoded one would take away a picture that
    // later ones may refer to.
    busy = queuedFrames_ >= MAX_WAITING_FRAMES;
    if (live && busy) ++winDropped_;
  }
  // Called without lock_, because queueVideo() takes that lock and the encoder may deliver from
  // within this call.
  if (live && !busy) encoder_->encode(sample);
}

void BroadcastSession::queueVideo(Bytes bytes, std::int64_t us) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    // Counted when queued and taken off after the write, so the limit in video() also covers the
    // frame being written.
    ++queuedFrames_;
  }
  std::weak_ptr<BroadcastSession> weak = weak_from_this();
  q_.async([weak, bytes = std::move(bytes), us] {
    if (auto self = weak.lock()) self->writeVideo(bytes, us);
  });
}

void BroadcastSession::writeVideo(const Bytes& bytes, std::int64_t us) {
  if (!videoOut_) return;
  std::optional<LastAudio> audio;
  {
    std::lock_guard guard(lock_);
    audio = lastAudio_;
  }
  Instant began = Clock::shared().now();
  long written = 0;
  try {
    // The sync message goes ahead of the picture it belongs to. It pairs that picture's time with
    // the index and time of the last audio frame written.
    if (audio && CastWire::syncApplies(us, audio->us)) {
      Bytes sei = CastWire::avSyncSei(us, audio->index, audio->us);
      videoOut_->write(sei);
      written += static_cast<long>(sei.size());
    }
    videoOut_->write(bytes);
    // A delimiter after the picture lets a parser see that it is complete without waiting for the
    // next one.
    videoOut_->write(CastWire::aud.data(), CastWire::aud.size());
    written += static_cast<long>(bytes.size() + CastWire::aud.size());
  } catch (const TcpOut::Failure& f) {
    fail("the glasses closed the connection (" + f.description() + ")");
    return;
  }
  double blockMs = elapsedMs(began);
  double t = CastShared::now();
  std::lock_guard guard(lock_);
  queuedFrames_ = std::max(0L, queuedFrames_ - 1);
  // A value above zero also records that a picture has gone out; resendStill() and the heartbeat
  // both test for that.
  lastAuAt_ = t;
  lastAudAt_ = t;
  winBytes_ += written;
  ++winFrames_;
  blockSumMs_ += blockMs;
  blockMaxMs_ = std::max(blockMaxMs_, blockMs);
}

void BroadcastSession::audio(const SampleBuffer& sample) {
  {
    std::lock_guard guard(lock_);
    if (!sending_ || stopped_ || !audioLive_) return;
  }
  aac_->encode(sample);
}

void BroadcastSession::queueAudio(Bytes bytes, std::int64_t us) {
  {
    std::lock_guard guard(lock_);
    // A frame dropped here gets no index, as audioIndex_ moves only after a write. The index thus
    // counts the frames sent.
    if (stopped_ || queuedAudio_ >= MAX_WAITING_AUDIO) return;
    ++queuedAudio_;
  }
  std::weak_ptr<BroadcastSession> weak = weak_from_this();
  aq_.async([weak, bytes = std::move(bytes), us] {
    auto self = weak.lock();
    if (!self || !self->audioOut_) return;
    try {
      self->audioOut_->write(bytes);
    } catch (const TcpOut::Failure& f) {
      // A lost sound connection ends only the sound. Clearing lastAudio_ stops the sync messages,
      // and writes still queued find no socket and return.
      note("sound stopped: " + f.description());
      self->audioOut_->close();
      self->audioOut_.reset();
      std::lock_guard guard(self->lock_);
      self->audioLive_ = false;
      self->lastAudio_.reset();
      self->queuedAudio_ = 0;
      return;
    }
    std::lock_guard guard(self->lock_);
    self->lastAudio_ = LastAudio{self->audioIndex_, us};
    ++self->audioIndex_;
    self->queuedAudio_ = std::max(0L, self->queuedAudio_ - 1);
  });
}

void BroadcastSession::fail(const std::string& text) {
  std::weak_ptr<BroadcastSession> weak = weak_from_this();
  // The failure is handed to ctl_ because it is noticed on q_. A handler that called stop() from
  // there would wait in q_.sync for the very queue it runs on.
  ctl_.async([weak, text] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      if (self->stopped_) return;
    }
    self->onFail_(text);
  });
}

void BroadcastSession::requestKeyframe() {
  encoder_->requestKeyframe();
}

void BroadcastSession::stop(const std::string& why) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    // Set before anything is torn down, so new samples and encoder output are refused from here
    // on, and a second call returns above.
    stopped_ = true;
    sending_ = false;
  }
  timer_.cancel();
  hostNote_.reset();
  encoder_->stop();
  // Runs behind the writes already queued and waits for them, so a socket is not closed in the
  // middle of a write.
  q_.sync([this] {
    if (videoOut_) videoOut_->close();
    videoOut_.reset();
  });
  aq_.sync([this] {
    if (audioOut_) audioOut_->close();
    audioOut_.reset();
  });
  note("stopped: " + why);
  // Stored ahead of the state, so whoever is notified of the end finds the reason already there.
  CastShared::defaults().set(CastShared::Key::why, why);
  setState(BroadcastState::ended);
}

void BroadcastSession::tick() {
  bool sending;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    sending = sending_;
  }
  CastShared::defaults().set(CastShared::Key::beat, CastShared::now());
  if (sending) {
    heartbeatAndStats();
    return;
  }
  // Counts from the start of the broadcast, not from the last attempt. The handler is called
  // directly, since this already runs on ctl_.
  if (CastShared::now() - startedAt_ > GIVE_UP_S) {
    onFail_(host_ ? "The glasses are not answering at " + *host_ + ". Are both on the same Wi-Fi?"
                  : "Open Ulvo Tavro and press Send screen there — it finds the glasses for this broadcast.");
    return;
  }
  tryHost();
}

void BroadcastSession::resendStill(bool force) {
  Still still;
  bool first;
  {
    std::lock_guard guard(lock_);
    bool live = sending_ && !stopped_;
    if (!live || !still_) return;
    first = lastAuAt_ == 0;
    // A still screen is repeated once after STILL_IDLE_S; stillSent_ then blocks further repeats
    // until video() stores a new image. `force` and a connection without any picture yet skip the
    // wait.
    bool go = force || first || (CastShared::now() - lastFrameAt_ >= STILL_IDLE_S && !stillSent_);
    if (!go || queuedFrames_ >= MAX_WAITING_FRAMES) return;
    stillSent_ = true;
    still = *still_;
  }
  note(first ? "sending the current screen (nothing has moved since the broadcast started)"
             : "screen still — re-sending it once as a keyframe");
  // Requested before encoding so that it applies to this very picture, which is stamped with the
  // present time and not with that of its capture.
  encoder_->requestKeyframe();
  encoder_->encode(still.buffer, hostClockUs(), still.orientation);
}

void BroadcastSession::heartbeatAndStats() {
  resendStill(false);
  double t = CastShared::now();
  bool beat = false;
  {
    std::lock_guard guard(lock_);
    // No heartbeat goes out before the first picture. The time is renewed when the heartbeat is
    // queued, so a blocked q_ does not gather one on every tick.
    if (lastAuAt_ > 0 && t - lastAudAt_ > CastWire::heartbeatSeconds) {
      lastAudAt_ = t;
      beat = true;
    }
  }
  if (beat) {
    std::weak_ptr<BroadcastSession> weak = weak_from_this();
    q_.async([weak] {
      auto self = weak.lock();
      if (!self || !self->videoOut_) return;
      try {
        self->videoOut_->write(CastWire::aud.data(), CastWire::aud.size());
      } catch (const TcpOut::Failure& f) {
        self->fail("the glasses closed the connection (" + f.description() + ")");
      }
    });
  }
  if (t - winStart_ < WINDOW_S) return;

  double dt;
  long frames, bytes, dropped;
  double mean, longest;
  {
    std::lock_guard guard(lock_);
    // Uses the real length of the window, which may exceed WINDOW_S. In 5 s, 150 frames make 30
    // fps and 2500000 bytes make 4000 kbps.
    dt = t - winStart_;
    frames = winFrames_;
    bytes = winBytes_;
    dropped = winDropped_;
    mean = blockSumMs_ / static_cast<double>(std::max(1L, frames));
    longest = blockMaxMs_;
    // Read and cleared under one lock, so a write finishing in between is not lost from both
    // windows.
    winFrames_ = winBytes_ = winDropped_ = 0;
    blockSumMs_ = blockMaxMs_ = 0;
  }
  winStart_ = t;
  int cur = encoder_->currentKbps();
  // The mean is 0 in a window without frames, which would pass for a clean one, but window()
  // ignores it by its frame count.
  if (auto next = feedback_.window(frames, mean, longest, cur, encoder_->geometryCeilingKbps())) {
    encoder_->setBitrate(*next);
  }
  if (frames > 0 || dropped > 0) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%ldx%ld | %ld fps %ld kbps | socket-block avg %.1f ms max %.1f ms | %ld dropped at source | "
                  "asking %ld kbps",
                  static_cast<long>(encoder_->width()), static_cast<long>(encoder_->height()),
                  static_cast<long>(std::lround(static_cast<double>(frames) / dt)),
                  static_cast<long>(static_cast<double>(bytes) * 8 / 1000 / dt), mean, longest, dropped,
                  static_cast<long>(encoder_->currentKbps()));
    note(line);
  }
}

}  // namespace tavro
