#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Transfer/TransferRecord.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

class TransferEngine;

// One download of a transfer session: made suspended, started with `resume`, ended by its
// session with exactly one completion on the delegate queue. Callable from any thread.
class DownloadTask {
 public:
  std::uint64_t taskIdentifier() const { return id_; }

  // A text the owner keeps with the task; it survives into the next process with the task.
  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> description);

  TaskState state() const;
  const HttpRequest& originalRequest() const { return request_; }
  // The response to the original request, as first received; none before it arrived.
  std::optional<HttpResponse> response() const;
  // Bytes of the body held so far, counted from its first byte.
  std::int64_t countOfBytesReceived() const { return held_.load(); }
  // Bytes of the whole body, -1 when unknown.
  std::int64_t countOfBytesExpectedToReceive() const;

  // The file the task writes the body it accepts into, when it was made with one.
  std::optional<BodyTarget> target() const;
  // Where the body lies in the target file once a response was taken into it: the offset of its
  // first byte and the bytes written there so far. None before that, without a target, and for a
  // response whose body the target did not take (that one lands as an empty held body).
  struct Placement {
    std::int64_t offset = 0;
    std::int64_t bytes = 0;
    bool operator==(const Placement&) const = default;
  };
  std::optional<Placement> placement() const;

  // Starts a suspended task; does nothing otherwise.
  void resume();
  // Ends the task with the cancelled error (code -999), without resume data.
  void cancel();
  // Ends the task with the cancelled error; `completion` receives its resume data, or none, on
  // the delegate queue before the task's completion.
  void cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completion);

  DownloadTask(std::uint64_t id, HttpRequest request, std::weak_ptr<TransferEngine> engine);
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

 private:
  friend class TransferEngine;
  friend struct TransferRequest;

  const std::uint64_t id_;
  const HttpRequest request_;
  const std::weak_ptr<TransferEngine> engine_;

  mutable std::mutex mutex_;
  std::optional<std::string> description_;
  TaskState taskState_ = TaskState::suspended;
  // Engine-owned, read by the getters under the mutex.
  TransferState transfer_;
  std::atomic<std::int64_t> held_{0};
  // Set for a task made from resume data: what it continues.
  std::optional<ResumeState> resumeFrom_;
  // Set for a task made from resume data that cannot be used: the error it ends with.
  std::optional<TransferError> unusable_;
  // A task of the last process that this session continues.
  bool reattached_ = false;
  // Whether the task has a held body in the store (it was started).
  bool ownsBody_ = false;
};

}  // namespace tavro
