#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Broadcast/BroadcastSampleHandler.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

// The broadcast service's side inside the extension process: drives one sample handler through
// a broadcast. Life-cycle calls come on the queue "broadcast-service", samples on
// "broadcast-samples" (video at the source's frame rate, audio a buffer at a time), both paced
// by the shared clock, with presentation times of the host clock.
class BroadcastHost final {
 public:
  struct Sources {
    std::unique_ptr<ScreenSource> screen;
    int fps = 60;
    // The orientation attachment of every screen sample (none: no attachment).
    std::optional<std::variant<std::int64_t, std::string>> orientation;
    std::unique_ptr<AudioSource> app;
    std::unique_ptr<AudioSource> mic;
  };

  BroadcastHost(std::shared_ptr<BroadcastSampleHandler> handler, Sources sources);
  ~BroadcastHost();
  BroadcastHost(const BroadcastHost&) = delete;
  BroadcastHost& operator=(const BroadcastHost&) = delete;

  void start();
  void pause();
  void resume();
  // The system ends the broadcast (the user stopped it).
  void finish();
  void setOrientation(std::optional<std::variant<std::int64_t, std::string>> orientation);

  bool ended() const;
  // The text the extension finished its broadcast with; none when the system ended it.
  std::optional<std::string> error() const;
  bool waitEnded(std::chrono::milliseconds timeout) const;

  // The extension process's whole life: reads the service's commands ("pause", "resume",
  // "finish", one a line) from `commandFd`, runs the main queue on the calling thread until the
  // broadcast ends, then reports "ended" or "ended error <text>" on `reportFd`. Returns the exit
  // code.
  static int runProcess(std::shared_ptr<BroadcastSampleHandler> handler, Sources sources, int commandFd = 0,
                        int reportFd = 1);

 private:
  void deliverVideo();
  void deliverAudio(AudioSource& source, SampleBufferType type);
  void end(std::optional<std::string> error);

  std::shared_ptr<BroadcastSampleHandler> handler_;
  Sources sources_;
  DispatchQueue control_{"broadcast-service"};
  DispatchQueue samples_{"broadcast-samples"};

  mutable std::mutex mutex_;
  mutable std::condition_variable endedCv_;
  bool started_ = false;
  bool paused_ = false;
  bool ended_ = false;
  std::optional<std::string> error_;
  std::int64_t frameNumber_ = 0;
  Timer videoTimer_;
  Timer appTimer_;
  Timer micTimer_;
};

}  // namespace tavro
