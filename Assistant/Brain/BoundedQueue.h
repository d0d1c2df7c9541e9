#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Platform/Dispatch/Clock.h"

namespace tavro {

// A first-in first-out queue of fixed capacity joining producers on any thread to worker threads
// that block in `take`. Offers never block: a full queue either refuses (`offer`) or makes room
// by dropping its oldest item (`offerDroppingOldest`), so a producer on the audio path is never
// held up by a slow consumer. A closed queue is empty, refuses everything and wakes every taker.
template <class T>
class BoundedQueue final {
 public:
  explicit BoundedQueue(std::int64_t capacity) : capacity_(capacity) {
    if (capacity < 1) throw std::invalid_argument("a bounded queue needs a capacity of at least 1");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False, and `x` not kept, when the queue is closed or full.
  bool offer(T x) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || size() >= capacity_) return false;
      items_.push_back(std::move(x));
    }
    cond_.notify_one();
    return true;
  }

  // Always accepts while open. True when the oldest item had to be discarded to make room; false
  // when there was room, and also when the queue is closed (then nothing is stored).
  bool offerDroppingOldest(T x) {
    bool dropped = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (size() >= capacity_) {
        items_.pop_front();
        dropped = true;
      }
      items_.push_back(std::move(x));
    }
    cond_.notify_one();
    return dropped;
  }

  std::optional<T> poll() {
    std::lock_guard lock(mutex_);
    return popFront();
  }

  // Waits while the queue is empty and open; none once it is closed.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.empty()) {
      // Waiting for work is not work a virtual clock should wait for.
      lock.unlock();
      Clock::releaseWakeHold();
      lock.lock();
    }
    cond_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    return popFront();
  }

  // Wakes nobody: blocked takers wait on for the next item.
  void clear() {
    std::lock_guard lock(mutex_);
    std::deque<T>().swap(items_);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      std::deque<T>().swap(items_);
    }
    cond_.notify_all();
  }

  std::int64_t count() const {
    std::lock_guard lock(mutex_);
    return size();
  }

  std::int64_t capacity() const { return capacity_; }

 private:
  std::int64_t size() const { return static_cast<std::int64_t>(items_.size()); }

  std::optional<T> popFront() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> head(std::move(items_.front()));
    items_.pop_front();
    return head;
  }

  const std::int64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tavro
