/*
 * Runs a writer's flushes on one worker thread that the first request starts: request and finish
 * set flags under the mutex and wake run, which flushes unlocked and keeps the first error for
 * error and finish to return.
 */
#include "Platform/Storage/BackgroundFlush.h"

#include <unistd.h>

#include <cerrno>

namespace tavro {

BackgroundFlush::BackgroundFlush(int fd, std::function<int(int fd)> flush)
    : fd_(fd), flush_(flush ? std::move(flush) : [](int f) { return ::fdatasync(f) == 0 ? 0 : errno; }) {}

BackgroundFlush::~BackgroundFlush() {
  finish();
}

void BackgroundFlush::request() {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    asked_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_one();
}

int BackgroundFlush::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

int BackgroundFlush::finish() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    asked_ = false;
    // The handle is moved out so that the join happens without the mutex, which run needs in order
    // to end; a second finish, such as the destructor's, finds nothing to join.
    thread = std::move(thread_);
  }
  changed_.notify_one();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  return error_;
}

void BackgroundFlush::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return asked_ || done_; });
    if (done_) return;
    asked_ = false;
    lock.unlock();
    const int result = flush_(fd_);
    lock.lock();
    if (result != 0 && error_ == 0) error_ = result;
  }
}

}  // namespace tavro
