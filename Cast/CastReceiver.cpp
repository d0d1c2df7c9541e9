/*
 * Takes one video and one audio stream over TCP and turns them into pictures and sound. Video
 * bytes go from `pump` into the parser, whose units come back through `decode` and reach the
 * display layer as length-prefixed samples; audio bytes go from `pumpAudio` straight to the
 * player. Connection and stream state belongs to the queue `q_`, which `start` and `stop` enter
 * synchronously, and `post` carries events from there to the main queue. `live_` and `liveAudio_`
 * name the current connections, and a read callback of any other connection does nothing.
 */
#include "Cast/CastReceiver.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "Cast/PictureLayerSink.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"

namespace tavro {

namespace {

double secondsBetween(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::shared_ptr<CastReceiver> CastReceiver::make() {
  return make(Options{});
}

std::shared_ptr<CastReceiver> CastReceiver::make(Options options) {
  return std::shared_ptr<CastReceiver>(new CastReceiver(std::move(options)));
}

namespace {

// Sets `picture` only when it makes the sink itself, so layer() stays empty for a sink given in
// the options.
std::shared_ptr<VideoSink> sinkFor(const std::shared_ptr<VideoSink>& given,
                                   std::shared_ptr<ui::PictureLayer>& picture) {
  if (given) return given;
  auto sink = std::make_shared<PictureLayerSink>();
  picture = sink->layer();
  return sink;
}

}  // namespace

// Relies on the order in which the members are declared: `options_` is ready before sinkFor reads
// it, and `picture_` is constructed before sinkFor writes to it. Declared after `sink_`,
// `picture_` would be constructed after that write and lose the layer.
CastReceiver::CastReceiver(Options options)
    : options_(std::move(options)),
      sink_(sinkFor(options_.sink, picture_)),
      layer_(std::make_shared<SampleBufferDisplayLayer>(sink_)),
      audio_(options_.audioOutput) {
  parser_.onUnit = [this](AnnexBParser::Unit unit) { decode(std::move(unit)); };
}

CastReceiver::~CastReceiver() {
  q_.sync([this] {
    watchdog_.cancel();
    for (auto* c : {&live_, &liveAudio_}) {
      if (*c) (*c)->cancel();
      c->reset();
    }
    for (auto* l : {&videoListener_, &audioListener_}) {
      if (*l) (*l)->cancel();
      l->reset();
    }
    audio_.stop();
  });
}

TcpParameters CastReceiver::params() {
  TcpParameters p;
  p.noDelay = true;
  p.allowLocalEndpointReuse = true;
  p.includePeerToPeer = false;
  return p;
}

void CastReceiver::start(const std::string& host) {
  // The exception is carried out of the queue's task by hand, so that it reaches the caller on the
  // caller's own thread.
  std::exception_ptr failure;
  q_.sync([&] {
    try {
      startOnQueue(host);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  // The listeners bind and listen in tasks of their own on the queue: let both run before the
  // caller asks the glasses to dial, so that neither port refuses the first connection.
  q_.sync([] {});
}

void CastReceiver::startOnQueue(const std::string& host) {
  std::weak_ptr<CastReceiver> weak = weak_from_this();
  if (host != listenHost_) {
    // The phone's address changed since: the glasses are told the new one.
    for (auto* l : {&videoListener_, &audioListener_}) {
      if (*l) (*l)->cancel();
      l->reset();
    }
  }
  listenHost_ = host;
  if (!videoListener_) {
    // A throw here leaves before the audio listener and the timer are touched. `videoListener_` is
    // still empty then, so the next start() tries again.
    auto listener = TcpListener::make(params(), options_.videoPort, host);  // raises
    const std::string label = "tcp:" + std::to_string(options_.videoPort);
    listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> c) {
      if (auto self = weak.lock()) self->accept(c);
    });
    listener->setStateHandler([weak, label](TcpListener::State state, const std::optional<NetError>& error) {
      if (auto self = weak.lock()) self->listenerState(state, error, label);
    });
    listener->start(q_);
    videoListener_ = std::move(listener);
  }
  if (!audioListener_) {
    try {
      auto listener = TcpListener::make(params(), options_.audioPort, host);
      listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> c) {
        if (auto self = weak.lock()) self->acceptAudio(c);
      });
      listener->start(q_);
      audioListener_ = std::move(listener);
    } catch (const NetError&) {
      // The cast runs without sound.
    }
  }
  // The statistics window begins with the timer, not at the clock's origin.
  shown_ = 0;
  rxBytes_ = 0;
  statAt_ = q_.clock().now();
  Timer timer = q_.repeating(std::chrono::seconds(1), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  // Cancelled before it is replaced, so a repeated start() does not leave two timers ticking.
  watchdog_.cancel();
  watchdog_ = std::move(timer);
}

void CastReceiver::listenerState(TcpListener::State state, const std::optional<NetError>& error,
                                 const std::string& label) {
  // Only the video listener reports here; the audio listener has no state handler, so the
  // controller hears nothing of it.
  if (state == TcpListener::State::failed && error) {
    const std::string text = "cannot listen on " + label + ": " + error->description();
    LinkLog::warn(tag, text);
    post(Event::failed(text));
  } else if (state == TcpListener::State::ready) {
    LinkLog::note(tag, "listening on " + label);
    post(Event::listening());
  }
}

void CastReceiver::accept(const std::shared_ptr<TcpConnection>& connection) {
  if (live_) {
    live_->cancel();
    LinkLog::note(tag, "a new source replaces the old one");
  }
  // From here on, callbacks of the replaced connection fail their comparison with `live_`, so the
  // old source posts no disconnected event; the controller just sees another connected one.
  live_ = connection;
  // Half a unit from the old source must not be joined to the new one's bytes, and the new stream
  // has to begin at a key unit. `format_` stays, so a source with the same parameter sets posts no
  // new picture event.
  parser_.reset();
  gotKey_ = false;
  // Without this the next tick would measure the silence from the previous source's last byte and
  // could drop the new one at once.
  lastByteAt_ = q_.clock().now();
  const auto remote = connection->remoteEndpoint();
  const std::string name = remote ? remote->host : "network";
  std::weak_ptr<CastReceiver> weak = weak_from_this();
  // Weak, because the connection holds the handler: a strong pointer would have it own itself.
  std::weak_ptr<TcpConnection> wc = connection;
  connection->setStateHandler([weak, wc](TcpConnection::State state, const std::optional<NetError>& error) {
    auto self = weak.lock();
    auto c = wc.lock();
    if (!self || !c || c != self->live_) return;
    if (state == TcpConnection::State::failed && error) self->drop(c, error->description());
  });
  connection->start(q_);
  LinkLog::note(tag, "source connected: " + name);
  post(Event::connected(name));
  pump(connection);
}

void CastReceiver::pump(const std::shared_ptr<TcpConnection>& connection) {
  std::weak_ptr<CastReceiver> weak = weak_from_this();
  std::weak_ptr<TcpConnection> wc = connection;
  // One read is outstanding at a time, since the next is requested only from this callback. Data
  // is handled before `complete` and `error`, so bytes that arrive with the end of the stream are
  // still parsed.
  connection->receive(1, VIDEO_READ_MAX, [weak, wc](Bytes data, bool complete, const std::optional<NetError>& error) {
    auto self = weak.lock();
    auto c = wc.lock();
    if (!self || !c || c != self->live_) return;
    if (!data.empty()) {
      self->lastByteAt_ = self->q_.clock().now();
      self->rxBytes_ += static_cast<std::int64_t>(data.size());
      self->parser_.feed(data);
    }
    if (!error) {
      if (complete) {
        self->drop(c, S::t("rx_source_disconnected"));
      } else {
        self->pump(c);
      }
    } else {
      self->drop(c, error->description());
    }
  });
}

void CastReceiver::acceptAudio(const std::shared_ptr<TcpConnection>& connection) {
  if (liveAudio_) liveAudio_->cancel();
  liveAudio_ = connection;
  audio_.reset();
  connection->start(q_);
  LinkLog::note(tag, "sound connected");
  pumpAudio(connection);
}

void CastReceiver::pumpAudio(const std::shared_ptr<TcpConnection>& connection) {
  std::weak_ptr<CastReceiver> weak = weak_from_this();
  std::weak_ptr<TcpConnection> wc = connection;
  connection->receive(1, AUDIO_READ_MAX, [weak, wc](Bytes data, bool complete, const std::optional<NetError>& error) {
    auto self = weak.lock();
    auto c = wc.lock();
    if (!self || !c || c != self->liveAudio_) return;
    if (!data.empty()) self->audio_.feed(data);
    // The end of the sound is no event for the controller: the video goes on, and the listener
    // stays open for another audio source.
    if (complete || error) {
      c->cancel();
      self->liveAudio_.reset();
      self->audio_.reset();
    } else {
      self->pumpAudio(c);
    }
  });
}

void CastReceiver::drop(const std::shared_ptr<TcpConnection>& connection, const std::string& reason) {
  // A second call for the same connection stops here, so its disconnected event is posted only
  // once.
  if (!connection || connection != live_) return;
  // Must come before the reset: tick() passes `live_` itself, so `connection` refers to that very
  // member and is empty afterwards.
  connection->cancel();
  live_.reset();
  LinkLog::note(tag, "source gone: " + reason);
  post(Event::disconnected(reason));
}

void CastReceiver::tick() {
  const Instant now = q_.clock().now();
  // Checked once per tick, so a silent source goes at the first tick after the limit, normally
  // between 15 and 16 s after its last byte.
  if (live_ && secondsBetween(lastByteAt_, now) > WATCHDOG_S) drop(live_, "read timed out");
  const double dt = secondsBetween(statAt_, now);
  if (live_ && dt >= 1.0 && (shown_ > 0 || rxBytes_ > 0)) {
    char line[96];
    // For example, 60 pictures and 1,000,000 bytes in 2 s give 30 fps and 4.0 Mbps. "Shown" counts
    // the samples handed to the layer.
    std::snprintf(line, sizeof line, "render: %.0f fps shown | %.1f Mbps received", static_cast<double>(shown_) / dt,
                  static_cast<double>(rxBytes_) * 8 / 1'000'000 / dt);
    LinkLog::note(tag, line);
  }
  shown_ = 0;
  rxBytes_ = 0;
  statAt_ = now;
}

void CastReceiver::post(const Event& event) {
  std::weak_ptr<CastReceiver> weak = weak_from_this();
  // `onEvent` is looked up when the task runs, on the main thread, and an event still queued when
  // the receiver is gone is dropped.
  DispatchQueue::main().async([weak, event] {
    auto self = weak.lock();
    if (self && self->onEvent) self->onEvent(event);
  });
}

void CastReceiver::stop() {
  q_.sync([this] {
    watchdog_.cancel();
    if (live_) live_->cancel();
    live_.reset();
    if (liveAudio_) liveAudio_->cancel();
    liveAudio_.reset();
    if (videoListener_) videoListener_->cancel();
    videoListener_.reset();
    if (audioListener_) audioListener_->cancel();
    audioListener_.reset();
    parser_.reset();
    // Forgotten here, unlike on a change of source, so the next run posts its picture size even if
    // the parameter sets are the same.
    format_.reset();
    gotKey_ = false;
    audio_.stop();
  });
  std::weak_ptr<SampleBufferDisplayLayer> layer = layer_;
  DispatchQueue::main().async([layer] {
    if (auto l = layer.lock()) l->flushAndRemoveImage();
  });
}

// ---- the picture path

void CastReceiver::decode(AnnexBParser::Unit unit) {
  // A stream may repeat its parameter sets with every key unit; comparing the bytes means that
  // only a real change builds a format and posts a picture event.
  if (unit.key && unit.sps && unit.pps && (!format_ || *unit.sps != fmtSps_ || *unit.pps != fmtPps_)) {
    auto made = makeFormat(*unit.sps, *unit.pps);
    if (!made) {
      LinkLog::warn(tag, "could not build a format from the SPS/PPS");
      // Pictures that follow belong to the sets that failed: showing them against the old
      // format would draw garbage, so they wait for a key unit that makes a format.
      gotKey_ = false;
      return;
    }
    const auto dims = made->dimensions();
    const std::string size = std::to_string(dims.width) + "x" + std::to_string(dims.height);
    LinkLog::note(tag, (format_ ? "stream changed to " : "stream is video/avc ") + size);
    format_ = made;
    // Remembered only once a format was made, so sets that failed are tried again when the next
    // key unit brings them.
    fmtSps_ = *unit.sps;
    fmtPps_ = *unit.pps;
    post(Event::picture(dims.width, dims.height));
  }
  if (!format_) return;
  // Other units build on earlier pictures, so nothing is enqueued until a key unit has come.
  if (!gotKey_) {
    if (!unit.key) return;
    gotKey_ = true;
  }
  if (layer_->status() == SampleBufferDisplayLayer::Status::failed) {
    LinkLog::warn(tag, "decoder failed (" + layer_->error().value_or("?") + ") — waiting for the next keyframe");
    layer_->flush();
    // After the flush the decoder has no earlier pictures to build on. A key unit in hand goes on
    // to be enqueued; any other is discarded and the wait for a key unit begins again.
    gotKey_ = unit.key;
    if (!unit.key) return;
  }
  if (auto s = sample(unit.nals, format_)) {
    layer_->enqueue(*s);
    ++shown_;
  }
}

std::shared_ptr<const VideoFormatDescription> CastReceiver::makeFormat(const Bytes& sps, const Bytes& pps) {
  // The 4 is the size in bytes of the length before each NAL unit and must agree with what
  // sample() writes.
  return VideoFormatDescription::fromH264ParameterSets(sps, pps, 4);
}

std::optional<VideoSample> CastReceiver::sample(const std::vector<Bytes>& nals,
                                                const std::shared_ptr<const VideoFormatDescription>& format) {
  std::size_t total = 0;
  // Two units of 10 and 20 bytes make 14 + 24 = 38 bytes, the first preceded by 00 00 00 0A. The
  // whole block is then passed on as a single sample of that size.
  for (const Bytes& nal : nals) total += nal.size() + 4;
  Bytes block;
  block.reserve(total);
  for (const Bytes& nal : nals) {
    appendBE(block, static_cast<std::uint32_t>(nal.size()));
    block.insert(block.end(), nal.begin(), nal.end());
  }
  auto s = VideoSample::createReady(std::move(block), format, {total});
  // No timestamps are set here, so the picture is marked to be shown as soon as it is decoded.
  if (s) s->displayImmediately = true;
  return s;
}

}  // namespace tavro
