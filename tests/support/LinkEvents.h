#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Link/Framer.h"
#include "Link/LinkListener.h"
#include "Link/Wire.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::test {

// A link listener that writes down every event as a line ("up Ulvo 185", "down unbound",
// "searching not paired", "message ANSWER 12") and keeps the messages.
class LinkEvents final : public LinkListener {
 public:
  using Message = Framer::Message;

  void linkUp(const std::string& peer, int mtu) override { add("up " + peer + " " + std::to_string(mtu)); }
  // The labels of the queues the events arrived on.
  std::vector<std::string> queues() const {
    std::lock_guard guard(lock_);
    return queues_;
  }
  void linkMessage(std::uint8_t op, const Bytes& payload) override {
    {
      std::lock_guard guard(lock_);
      noteQueue();
      messages_.push_back({op, payload});
      ++messagesSeen_;
      if (logMessages_) lines_.push_back("message " + Wire::name(op) + " " + std::to_string(payload.size()));
    }
    changed_.notify_all();
  }
  void linkDown(const std::string& why) override { add("down " + why); }
  void linkSearching(const std::string& status) override { add("searching " + status); }

  // The lines since the last call.
  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(lines_, {});
  }
  std::vector<Message> takeMessages() {
    std::lock_guard guard(lock_);
    return std::exchange(messages_, {});
  }
  std::size_t messageCount() const {
    std::lock_guard guard(lock_);
    return messages_.size();
  }
  // Waits in real time (for tests across processes) until `n` messages have arrived in all.
  bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return messagesSeen_ >= n; });
  }
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::size_t messagesSeen() const {
    std::lock_guard guard(lock_);
    return messagesSeen_;
  }
  // Bulk transfers keep their messages but write no line per message.
  void setLogMessages(bool on) {
    std::lock_guard guard(lock_);
    logMessages_ = on;
  }

 private:
  void add(std::string line) {
    {
      std::lock_guard guard(lock_);
      noteQueue();
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  void noteQueue() {
    DispatchQueue* q = DispatchQueue::current();
    std::string label = q ? q->label() : "(no queue)";
    if (std::find(queues_.begin(), queues_.end(), label) == queues_.end()) queues_.push_back(label);
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> queues_;
  std::vector<std::string> lines_;
  std::size_t messagesSeen_ = 0;
  std::vector<Message> messages_;
  bool logMessages_ = true;
};

}  // namespace tavro::test
