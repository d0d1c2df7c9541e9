#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Cast/DarwinNotify.h"
#include "Platform/Broadcast/BroadcastSampleHandler.h"
#include "UlvoTavroBroadcast/BroadcastSession.h"

namespace tavro {

// The extension's principal object: the broadcast service drives it through one broadcast. It
// owns at most one session, hands it the screen and app-audio samples (never the microphone),
// listens for the app's stop request, and ends the broadcast with a readable reason when the
// session fails or the app asks.
class SampleHandler final : public BroadcastSampleHandler, public std::enable_shared_from_this<SampleHandler> {
 public:
  using SessionMaker = std::function<std::shared_ptr<BroadcastSession>(BroadcastSession::FailHandler)>;

  static constexpr const char* ERROR_DOMAIN = "com.kestrova.ulvo.tavro.cast";
  static constexpr int ERROR_CODE = 1;
  static constexpr const char* FINISHED_BY_SYSTEM = "the broadcast was stopped";

  static std::shared_ptr<SampleHandler> make(SessionMaker makeSession = nullptr);

  void broadcastStarted() override;
  void broadcastPaused() override;
  void broadcastResumed() override;
  void broadcastFinished() override;
  void processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) override;

  // The text a stop request from the app ends the broadcast with.
  static std::string stopText(const std::string& why);

 private:
  explicit SampleHandler(SessionMaker makeSession) : makeSession_(std::move(makeSession)) {}
  std::shared_ptr<BroadcastSession> session();
  void end(const std::string& text);
  void onStopNote();

  SessionMaker makeSession_;
  std::mutex lock_;
  std::shared_ptr<BroadcastSession> session_;  // lock_
  // Set by broadcastStarted, cleared by end (main thread) and broadcastFinished (the service's
  // thread): guarded by lock_ so the two cannot clear it at once.
  std::unique_ptr<DarwinNotify> stopNote_;
};

}  // namespace tavro
