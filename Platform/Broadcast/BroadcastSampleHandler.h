#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "Platform/Broadcast/BroadcastSample.h"

namespace tavro {

// What the broadcast service drives in the extension process: the life of one broadcast and its
// samples. The service calls every operation on its own threads; samples may arrive while a
// broadcast is being started or finished.
class BroadcastSampleHandler {
 public:
  virtual ~BroadcastSampleHandler() = default;

  virtual void broadcastStarted() = 0;
  virtual void broadcastPaused() = 0;
  virtual void broadcastResumed() = 0;
  // The system ended the broadcast; no error is reported for it.
  virtual void broadcastFinished() = 0;
  virtual void processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) = 0;

  // Ends the broadcast from the extension's side; the service shows `text` to the user.
  void finishBroadcastWithError(const std::string& text) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard lock(finishMutex_);
      f = finisher_;
    }
    if (f) f(text);
  }
  // Set by the service that drives this handler.
  void setFinisher(std::function<void(const std::string&)> finisher) {
    std::lock_guard lock(finishMutex_);
    finisher_ = std::move(finisher);
  }

 private:
  std::mutex finishMutex_;
  std::function<void(const std::string&)> finisher_;
};

}  // namespace tavro
