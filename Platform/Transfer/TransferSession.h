#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Transfer/DownloadTask.h"
#include "Platform/Transfer/TransferDelegate.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

class DispatchQueue;
class TransferEngine;

// A background download session on libcurl. Its tasks, their records and held bodies live in a
// store folder that one process holds at a time (a lock file); tasks survive the process: when
// a session is made again with the same identifier it first delivers the events the last
// process left undelivered (a landed body: didFinishDownloadingTo then didCompleteWithError; a
// failure: didCompleteWithError), then urlSessionDidFinishEvents once, and it continues the last
// process's unfinished tasks, which the first task listing answers with. Only http and https
// are fetched, redirects followed (the final response counts), TLS verified, no Accept-Encoding.
//
// `delegate` and `delegateQueue` must outlive the session; nothing is delivered once it is gone.
class TransferSession {
 public:
  TransferSession(TransferConfiguration configuration, TransferDelegate& delegate, DispatchQueue& delegateQueue);
  // Stops the transfers in flight as the end of the process would: they continue in the next
  // session with the same identifier.
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  const TransferConfiguration& configuration() const;

  // A suspended task for the request; with a target, the body it accepts goes into that file
  // (BodyTarget) and its landed body is that file, which stays when the delivery returns.
  std::shared_ptr<DownloadTask> downloadTask(HttpRequest request, std::optional<BodyTarget> target = std::nullopt);
  // A suspended task that continues where the resume data's task stopped, into the same target.
  // Resume data that cannot be used, or that is for another target, ends the task with an error
  // (without resume data) once it is started.
  std::shared_ptr<DownloadTask> downloadTask(const Bytes& resumeData, std::optional<BodyTarget> target = std::nullopt);
  // The tasks not yet completed, on the delegate queue.
  void getTasks(std::function<void(std::vector<std::shared_ptr<DownloadTask>>)> completion);

  // Whether this process holds the store; when another one does, every task fails.
  bool holdsStore() const;

  // "transfers/<identifier>" in the app's data folder.
  static std::filesystem::path defaultStoreFolder(const std::string& identifier);

 private:
  std::shared_ptr<TransferEngine> engine_;
};

}  // namespace tavro
