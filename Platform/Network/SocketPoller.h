#pragma once

#include <cstdint>
#include <functional>

namespace tavro {

class DispatchQueue;

// One thread ("net-poll") that waits on every socket of the process and tells their owners when
// one can be read. A watch is one-shot: `arm` asks for the next readiness, whose callback runs
// once on the poller's thread and must only hand work on (post it to a queue). Once `remove`
// returns, the callback of that watch never runs again, so the owner may close the socket.
class SocketPoller final {
 public:
  using Id = std::uint64_t;

  static SocketPoller& shared();

  Id add(int fd);
  void arm(Id id, std::function<void()> readable);
  // The common case: on readiness, `task` is posted to `queue`.
  void armOn(Id id, DispatchQueue& queue, std::function<void()> task);
  void remove(Id id);

 private:
  SocketPoller();
  void run();
  struct Impl;
  Impl* impl_;
};

}  // namespace tavro
