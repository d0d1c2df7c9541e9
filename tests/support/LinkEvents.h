#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Link/LinkListener.h"
#include "Link/Wire.h"

namespace tavro::test {

// A link listener that writes down every event as a line ("up Ulvo 185", "down unbound",
// "searching not paired", "message ANSWER 12") and keeps the messages.
class LinkEvents final : public LinkListener {
 public:
  struct Message {
    std::uint8_t op;
    Bytes payload;
  };

  void linkUp(const std::string& peer, int mtu) override { add("up " + peer + " " + std::to_string(mtu)); }
  void linkMessage(std::uint8_t op, const Bytes& payload) override {
    std::lock_guard guard(lock_);
    messages_.push_back({op, payload});
    if (logMessages_) lines_.push_back("message " + Wire::name(op) + " " + std::to_string(payload.size()));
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
  // Bulk transfers keep their messages but write no line per message.
  void setLogMessages(bool on) {
    std::lock_guard guard(lock_);
    logMessages_ = on;
  }

 private:
  void add(std::string line) {
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }

  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<Message> messages_;
  bool logMessages_ = true;
};

}  // namespace tavro::test
