#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Cast/BroadcastState.h"
#include "Cast/CastShared.h"
#include "Cast/DarwinNotify.h"
#include "Platform/Broadcast/BroadcastSample.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/TcpOut.h"
#include "UlvoTavroBroadcast/BitrateFeedback.h"
#include "UlvoTavroBroadcast/Encoding.h"

namespace tavro {

// One screen broadcast, from the system's start of the extension until it ends. Publishes its
// state to the app through the app group, waits there for the glasses' address, dials their
// video and audio ports, and writes the encoders' output in the cast stream formats: every
// access unit behind an optional AV-sync SEI and in front of a delimiter, every audio frame as
// one ADTS frame. A 0.25 s tick on the control queue keeps the heartbeat, re-sends a still
// screen, moves the bitrate with how long the writes block, and gives up after 30 s without
// sending. Failures that end the broadcast reach the owner as one text through `onFail`.
class BroadcastSession final : public std::enable_shared_from_this<BroadcastSession> {
 public:
  using FailHandler = std::function<void(const std::string& why)>;

  static constexpr const char* TAG = "VeziDiveTx";
  static constexpr double TICK_S = 0.25;
  static constexpr double GIVE_UP_S = 30.0;
  static constexpr double STILL_IDLE_S = 1.0;
  static constexpr double WINDOW_S = 1.0;
  static constexpr double CONNECT_RETRY_S = 0.5;
  static constexpr double CONNECT_TIMEOUT_S = 2.0;
  static constexpr int VIDEO_SEND_BUFFER = 524288;  // 625000 B clamped to 96 KiB ... 512 KiB
  static constexpr int AUDIO_SEND_BUFFER = 16384;
  static constexpr long MAX_WAITING_FRAMES = 2;  // at this many waiting, new pictures are not encoded
  static constexpr long MAX_WAITING_AUDIO = 9;

  struct Options {
    std::uint16_t videoPort = CastShared::videoPort;
    std::uint16_t audioPort = CastShared::audioPort;
    std::function<std::unique_ptr<VideoEncoding>()> makeVideo = makeScreenEncoder;
    std::function<std::unique_ptr<AudioEncoding>()> makeAudio = makeAppAudioEncoder;
  };

  static std::shared_ptr<BroadcastSession> make(FailHandler onFail);
  static std::shared_ptr<BroadcastSession> make(FailHandler onFail, Options options);
  ~BroadcastSession();
  BroadcastSession(const BroadcastSession&) = delete;
  BroadcastSession& operator=(const BroadcastSession&) = delete;

  // Publishes waiting, observes the host notification and starts the tick. Once, right after
  // creation.
  void start();
  // Samples from the system's sample thread.
  void video(const SampleBuffer& sample);
  void audio(const SampleBuffer& sample);
  void requestKeyframe();
  // Ends the broadcast with `why`; only the first call acts. Never on the video or audio queue.
  void stop(const std::string& why);

  VideoEncoding& encoder() { return *encoder_; }

 private:
  struct Still {
    std::shared_ptr<const PixelBuffer> buffer;
    ImageOrientation orientation = ImageOrientation::up;
  };
  struct LastAudio {
    std::int64_t index = 0;
    std::int64_t us = 0;
  };

  BroadcastSession(FailHandler onFail, Options options);
  void wire();
  void setState(BroadcastState state);
  void tryHost();
  void queueVideo(Bytes bytes, std::int64_t us);
  void writeVideo(const Bytes& bytes, std::int64_t us);
  void queueAudio(Bytes bytes, std::int64_t us);
  void fail(const std::string& text);
  void tick();
  void heartbeatAndStats();
  void resendStill(bool force);

  const FailHandler onFail_;
  const Options options_;
  DispatchQueue q_{"cast.tx.video"};
  DispatchQueue aq_{"cast.tx.audio"};
  DispatchQueue ctl_{"cast.tx.control"};
  std::mutex lock_;

  std::unique_ptr<TcpOut> videoOut_;  // on q_
  std::unique_ptr<TcpOut> audioOut_;  // on aq_
  bool audioLive_ = false;            // lock_
  std::unique_ptr<VideoEncoding> encoder_;
  std::unique_ptr<AudioEncoding> aac_;
  Timer timer_;                             // set by start, cleared by stop
  std::unique_ptr<DarwinNotify> hostNote_;  // set by start, cleared by stop
  std::optional<std::string> host_;         // ctl_
  bool stopped_ = false;                    // lock_
  bool sending_ = false;                    // lock_
  double startedAt_;
  std::optional<Still> still_;          // lock_
  bool stillSent_ = false;              // lock_
  double lastFrameAt_ = 0;              // lock_
  long queuedFrames_ = 0;               // lock_
  long queuedAudio_ = 0;                // lock_
  double lastAuAt_ = 0;                 // lock_
  double lastAudAt_ = 0;                // lock_
  long winBytes_ = 0;                   // lock_
  long winFrames_ = 0;                  // lock_
  long winDropped_ = 0;                 // lock_
  double blockSumMs_ = 0;               // lock_
  double blockMaxMs_ = 0;               // lock_
  BitrateFeedback feedback_;            // ctl_
  std::int64_t audioIndex_ = 0;         // lock_
  std::optional<LastAudio> lastAudio_;  // lock_
  double lastConnectTry_ = 0;           // ctl_
  long connectFailures_ = 0;            // ctl_
  double winStart_;                     // ctl_
};

}  // namespace tavro
