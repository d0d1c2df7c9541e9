#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro {

// What a subscription hands back: destroying it (or calling cancel) ends the subscription. A
// callback never runs after cancel has returned on the thread that delivers.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Subscription() { cancel(); }
  Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::move(o.cancel_);
      o.cancel_ = nullptr;
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void cancel() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }
  bool active() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

// The empty value of a subject that only signals.
struct Unit {};

// A non-replaying subject: subscribers receive the values sent after they subscribed, on the
// sending thread, in the order they subscribed.
template <class T>
class Subject {
 public:
  using Callback = std::function<void(const T&)>;

  Subject() : state_(std::make_shared<State>()) {}
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  Subscription subscribe(Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    {
      std::lock_guard lock(state_->mutex);
      state_->entries.push_back(entry);
    }
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, entry] {
      entry->alive = false;
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mutex);
        std::erase(st->entries, entry);
      }
    });
  }

  void send(const T& value) const { sendLater(value)(); }

  // Takes the subscribers of this moment: the result delivers `value` to them (those that have
  // not cancelled since) when called, on the calling thread. For delivery on another queue.
  std::function<void()> sendLater(const T& value) const {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(state_->mutex);
      entries = state_->entries;
    }
    return [entries = std::move(entries), value] {
      for (auto& e : entries) {
        if (e->alive) e->callback(value);
      }
    };
  }

  std::size_t subscriberCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
  }

 private:
  struct Entry {
    Callback callback;
    std::atomic<bool> alive{true};
  };
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_;
};

using Signal = Subject<Unit>;

}  // namespace tavro
