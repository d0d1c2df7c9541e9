#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Link/BleCentral.h"
#include "Link/Framer.h"
#include "Link/Wire.h"
#include "LinkEvents.h"

namespace tavro::test {

// A megabyte written from the phone in messages of varied size, each below what the framer's
// queue holds at the link's MTU, the sender pacing itself on the central's backlog.
class RoundTrip {
 public:
  static constexpr std::size_t TOTAL = 1u << 20;
  static constexpr std::size_t MAX_PACKETS = 400;  // packets of the largest message

  explicit RoundTrip(int mtu) : mtu_(mtu) {
    data_.resize(TOTAL);
    std::uint32_t x = 0x9E3779B9u ^ static_cast<std::uint32_t>(mtu);
    for (auto& b : data_) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    const std::size_t budget = static_cast<std::size_t>(Wire::budget(mtu));
    const std::size_t sizes[] = {1, 17, budget, budget + 1, 3 * budget - 1, 1000, 4096, MAX_PACKETS * budget};
    for (std::size_t at = 0, i = 0; at < TOTAL; ++i) {
      std::size_t n = std::min(sizes[i % std::size(sizes)], TOTAL - at);
      cuts_.push_back({at, n});
      at += n;
    }
  }

  const Bytes& data() const { return data_; }
  std::size_t messages() const { return cuts_.size(); }
  bool done() const { return next_ == cuts_.size(); }

  // Sends what the queue has room for now. Every queued packet holds at least 5 bytes (all
  // messages have a payload), so the backlog bounds the number of queued packets.
  void sendWhatFits(BleCentral& central) {
    while (next_ < cuts_.size()) {
      auto [at, n] = cuts_[next_];
      std::size_t packets = Framer::packetsFor(n, mtu_);
      auto queued = static_cast<std::size_t>(central.backlog()) / (Wire::HDR + 1);
      if (queued + packets >= static_cast<std::size_t>(Framer::hardCap)) return;
      std::uint8_t op = next_ % 2 ? Wire::ANSWER : Wire::TRANSL;
      if (!central.send(op, std::span(data_).subspan(at, n))) return;
      ++next_;
    }
  }

  // Sends all of it on the machine's clock, letting the echoes show progress; false when the
  // time runs out first.
  bool sendAllInRealTime(BleCentral& central, LinkEvents& events, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      sendWhatFits(central);
      events.waitForMessages(events.messagesSeen() + 1, std::chrono::milliseconds(2));
    }
    return done();
  }

  // Whether these messages are the data, in order and in the sizes sent.
  ::testing::AssertionResult matches(const std::vector<Framer::Message>& got) const {
    if (got.size() != cuts_.size()) {
      return ::testing::AssertionFailure() << got.size() << " messages of " << cuts_.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto [at, n] = cuts_[i];
      std::uint8_t op = i % 2 ? Wire::ANSWER : Wire::TRANSL;
      if (got[i].op != op || got[i].payload.size() != n ||
          !std::equal(got[i].payload.begin(), got[i].payload.end(), data_.begin() + static_cast<std::ptrdiff_t>(at))) {
        return ::testing::AssertionFailure() << "message " << i << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  int mtu_;
  Bytes data_;
  std::vector<std::pair<std::size_t, std::size_t>> cuts_;
  std::size_t next_ = 0;
};

}  // namespace tavro::test
