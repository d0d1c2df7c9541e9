#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavro {

// Flushes a file to storage on a thread of its own while its writer goes on. Starting write-back
// is not enough to make a later flush quick: a drive's write cache is emptied only by a flush,
// and one flush at the end waits for all of it. A writer that asks for a flush every few
// megabytes behind its position leaves its owner's final flush little to do. At most one flush
// runs; asks made while it runs become one more. The first error of any flush is kept.
class BackgroundFlush {
 public:
  // `flush` returns 0 or an errno value; the default is fdatasync. The descriptor stays open and
  // the caller's until finish() has returned.
  explicit BackgroundFlush(int fd, std::function<int(int fd)> flush = {});
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Asks for a flush of what has been written so far; never waits for one.
  void request();
  // The first error of the flushes that have ended (0: none); never waits.
  int error() const;
  // Waits for the flush that runs (one only asked for is dropped: the owner flushes itself) and
  // ends the thread; the first error. Nothing is flushed after it returns.
  int finish();

 private:
  void run();

  const int fd_;
  const std::function<int(int)> flush_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool done_ = false;
  int error_ = 0;
  std::thread thread_;  // started by the first request
};

}  // namespace tavro
