#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cast/AnnexBParser.h"
#include "Cast/CastAudioPlayer.h"
#include "Cast/CastPorts.h"
#include "Cast/CastShared.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/TcpListener.h"
#include "Platform/Video/DisplayLayer.h"

namespace tavro {

// The phone's end of a glasses-to-phone cast: listens on the video and audio ports of the one
// address the glasses are told to send to (127.0.0.1 under ULVO_LAN=loopback), takes one video
// and one audio source at a time (the newest connection replaces the older), shows the pictures
// on its display layer and plays the sound. A video source silent for more than 15 s is dropped;
// statistics are logged every second. Everything runs on the serial queue "cast.rx"; events
// reach `onEvent` on the main thread. Log tag "VeziDiveRx".
class CastReceiver final : public CastReceiving, public std::enable_shared_from_this<CastReceiver> {
 public:
  using Event = CastReceiverEvent;
  static constexpr const char* tag = "VeziDiveRx";
  static constexpr std::size_t VIDEO_READ_MAX = 262144;
  static constexpr std::size_t AUDIO_READ_MAX = 16384;
  static constexpr double WATCHDOG_S = 15.0;

  struct Options {
    std::uint16_t videoPort = CastShared::videoPort;
    std::uint16_t audioPort = CastShared::audioPort;
    // Where decoded pictures go; none: the viewer's picture layer.
    std::shared_ptr<VideoSink> sink;
    AudioOutput::Factory audioOutput = AudioOutput::system;
  };

  static std::shared_ptr<CastReceiver> make();
  static std::shared_ptr<CastReceiver> make(Options options);
  ~CastReceiver() override;
  CastReceiver(const CastReceiver&) = delete;
  CastReceiver& operator=(const CastReceiver&) = delete;

  // Called on the main thread; set once by the controller.
  std::function<void(const Event&)> onEvent;
  void setOnEvent(std::function<void(const Event&)> callback) override { onEvent = std::move(callback); }

  // The display layer that decodes the pictures, made once.
  const std::shared_ptr<SampleBufferDisplayLayer>& displayLayer() const { return layer_; }
  const std::shared_ptr<VideoSink>& sink() const { return sink_; }
  // The picture layer the viewer shows (none when the options named another sink).
  std::shared_ptr<ui::PictureLayer> layer() const override { return picture_; }

  // Opens the listeners not open yet on `host` (listeners open on another address are closed and
  // opened anew there), begins a statistics window and (re)starts the 1 s timer, synchronously on
  // "cast.rx" (never call it from there). Throws NetError when no listening socket can be made at
  // all.
  void start(const std::string& host) override;
  // Closes everything; the layer is cleared on the main queue afterwards.
  void stop() override;

  // ---- the picture path (on "cast.rx")
  void decode(AnnexBParser::Unit unit);
  static std::shared_ptr<const VideoFormatDescription> makeFormat(const Bytes& sps, const Bytes& pps);
  static std::optional<VideoSample> sample(const std::vector<Bytes>& nals,
                                           const std::shared_ptr<const VideoFormatDescription>& format);

  // Tests: runs `task` on "cast.rx" and waits.
  void onQueue(const std::function<void()>& task) { q_.sync(task); }

 private:
  explicit CastReceiver(Options options);
  static TcpParameters params();
  void accept(const std::shared_ptr<TcpConnection>& connection);
  void acceptAudio(const std::shared_ptr<TcpConnection>& connection);
  void listenerState(TcpListener::State state, const std::optional<NetError>& error, const std::string& label);
  void pump(const std::shared_ptr<TcpConnection>& connection);
  void pumpAudio(const std::shared_ptr<TcpConnection>& connection);
  void drop(const std::shared_ptr<TcpConnection>& connection, const std::string& reason);
  void tick();
  void post(const Event& event);
  void startOnQueue(const std::string& host);

  const Options options_;
  std::shared_ptr<ui::PictureLayer> picture_;
  const std::shared_ptr<VideoSink> sink_;
  const std::shared_ptr<SampleBufferDisplayLayer> layer_;
  std::shared_ptr<TcpListener> videoListener_;
  std::shared_ptr<TcpListener> audioListener_;
  std::string listenHost_;  // where the listeners are
  std::shared_ptr<TcpConnection> live_;
  std::shared_ptr<TcpConnection> liveAudio_;
  AnnexBParser parser_;
  CastAudioPlayer audio_;
  // The picture path's state.
  std::shared_ptr<const VideoFormatDescription> format_;
  Bytes fmtSps_;
  Bytes fmtPps_;
  bool gotKey_ = false;
  Instant lastByteAt_{};
  Timer watchdog_;
  std::int64_t shown_ = 0;
  Instant statAt_{};
  std::int64_t rxBytes_ = 0;
  // Last member: destroyed first, so no task of the queue outlives the fields above.
  DispatchQueue q_{"cast.rx"};
};

}  // namespace tavro
