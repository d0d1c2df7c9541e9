#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Transfer/DownloadTask.h"
#include "Platform/Transfer/TransferDelegate.h"
#include "Platform/Transfer/TransferStore.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

class DispatchQueue;
struct TransferRequest;

// The inside of a transfer session: one thread running a libcurl multi handle over the session's
// tasks, their store on disk, and the hand-over of events to the delegate queue.
class TransferEngine : public std::enable_shared_from_this<TransferEngine> {
 public:
  TransferEngine(TransferConfiguration configuration, TransferDelegate& delegate, DispatchQueue& delegateQueue);
  ~TransferEngine();

  // Takes the store, schedules what the last process left and starts the thread.
  void open();
  // Stops the thread; transfers in flight stay recorded for the next session.
  void close();

  const TransferConfiguration& configuration() const { return config_; }
  bool holdsStore() const { return store_.locked(); }

  std::shared_ptr<DownloadTask> makeTask(HttpRequest request, std::optional<BodyTarget> target);
  std::shared_ptr<DownloadTask> makeTask(const Bytes& resumeData, std::optional<BodyTarget> target);
  void getTasks(std::function<void(std::vector<std::shared_ptr<DownloadTask>>)> completion);

  // Called by tasks.
  void start(std::uint64_t id);
  void cancel(std::uint64_t id, bool produceResumeData, std::function<void(std::optional<Bytes>)> completion);
  void descriptionChanged(std::uint64_t id);

 private:
  struct Command {
    enum class Kind { start, cancel, save } kind;
    std::uint64_t id = 0;
    bool produceResumeData = false;
    std::function<void(std::optional<Bytes>)> completion;
  };

  void reattach();
  void run();
  void post(Command command);
  void execute(Command& command);
  std::shared_ptr<DownloadTask> taskFor(std::uint64_t id);

  void begin(const std::shared_ptr<DownloadTask>& task);
  void finish(TransferRequest& request, int curlCode);
  void land(const std::shared_ptr<DownloadTask>& task);
  void fail(const std::shared_ptr<DownloadTask>& task, TransferError error);
  void cancelNow(Command& command);
  std::optional<Bytes> resumeDataFor(const DownloadTask& task) const;
  void endTransfer(std::uint64_t id);
  void saveRecord(const DownloadTask& task, TaskRecord::Phase phase, const std::optional<TransferError>& error = {});

  // Hands `event` to the delegate queue; it runs only while the session is open.
  void deliver(std::function<void(TransferDelegate&)> event);
  void deliverLanded(const std::shared_ptr<DownloadTask>& task);
  void deliverFailed(const std::shared_ptr<DownloadTask>& task, const TransferError& error);
  void forget(std::uint64_t id);

  const TransferConfiguration config_;
  TransferDelegate& delegate_;
  DispatchQueue& delegateQueue_;
  TransferStore store_;

  std::mutex mutex_;  // tasks_, commands_, stop_
  std::map<std::uint64_t, std::shared_ptr<DownloadTask>> tasks_;
  std::deque<Command> commands_;
  bool stop_ = false;
  std::uint64_t unstoredIds_ = 0;

  // Held while an event runs on the delegate queue, so closing waits for it.
  std::recursive_mutex deliverMutex_;
  bool closed_ = false;

  void* multi_ = nullptr;  // CURLM*, engine thread only (and open/close)
  std::map<void*, std::unique_ptr<TransferRequest>> active_;
  std::thread thread_;
};

}  // namespace tavro
