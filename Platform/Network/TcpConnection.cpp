/*
 * Reads an accepted socket without blocking the queue it runs on. `start` fixes the queue,
 * `receive` stores one request and posts `attempt`, and `attempt` reads until the request is met
 * or has the poller post it again. State, request and partial data are shared under `mutex_`,
 * which is released before handlers run so that they may call back in. Queued work holds weak
 * pointers and so does not keep a connection alive.
 */
#include "Platform/Network/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavro {

std::shared_ptr<TcpConnection> TcpConnection::adopt(int fd, const TcpParameters& parameters) {
  // Without this, recv in `attempt` would block the queue with the mutex held, and `cancel` would
  // wait for it.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (parameters.noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::optional<HostPort> remote;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
    remote = HostPort{text, ntohs(peer.sin_port)};
  }
  return std::shared_ptr<TcpConnection>(new TcpConnection(fd, std::move(remote)));
}

TcpConnection::TcpConnection(int fd, std::optional<HostPort> remote) : fd_(fd), remote_(std::move(remote)) {
  watch_ = SocketPoller::shared().add(fd_);
}

TcpConnection::~TcpConnection() {
  cancel();
}

void TcpConnection::setStateHandler(StateHandler handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
}

void TcpConnection::start(DispatchQueue& queue) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::setup) return;
    queue_ = &queue;
  }
  std::weak_ptr<TcpConnection> weak = shared_from_this();
  queue.async([weak] {
    if (auto self = weak.lock()) self->setState(State::ready, std::nullopt);
  });
}

void TcpConnection::setState(State state, const std::optional<NetError>& error) {
  StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Failed and cancelled are final: a `cancel` that comes before the block queued by `start`
    // keeps ready from being reported.
    if (state_ == State::cancelled || state_ == State::failed) return;
    state_ = state;
    handler = stateHandler_;
  }
  if (handler) handler(state, error);
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, Completion completion) {
  DispatchQueue* q;
  {
    std::lock_guard lock(mutex_);
    // Before `start` or after `cancel` the completion is dropped without being called.
    if (state_ == State::cancelled || !queue_) return;
    pending_ = std::move(completion);
    min_ = std::max<std::size_t>(minimum, 1);
    // With a maximum of 0, recv would return 0, which `attempt` takes for the peer's close; 0 and
    // 0 become 1 and 1.
    max_ = std::max(maximum, min_);
    have_.clear();
    q = queue_;
  }
  // Completions never run inside `receive`: a reader that asks again from its completion would
  // otherwise recurse for as long as data is waiting.
  std::weak_ptr<TcpConnection> weak = shared_from_this();
  q->async([weak] {
    if (auto self = weak.lock()) self->attempt();
  });
}

void TcpConnection::attempt() {
  // Held across recv, so `cancel` cannot close the descriptor in the middle of a read.
  std::unique_lock lock(mutex_);
  if (state_ == State::cancelled || !pending_) return;
  for (;;) {
    // Say minimum 4 and maximum 10. A first read of 3 bytes leaves `have_` at 3, below 4, so the
    // loop reads again at offset 3 for at most 7. If 5 come, 8 bytes are delivered.
    const std::size_t had = have_.size();
    have_.resize(max_);
    ssize_t n = ::recv(fd_, have_.data() + had, max_ - had, 0);
    have_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0 && have_.size() < min_) continue;
    if (n >= 0) {
      // Enough bytes, or the peer closed its side (with what came before).
      Completion done = std::move(pending_);
      // Emptied before the call, so the completion can ask for more with `receive`.
      pending_ = nullptr;
      Bytes data = std::move(have_);
      have_.clear();
      lock.unlock();
      done(std::move(data), n == 0, std::nullopt);
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // The request and the bytes read so far stay in place, and the next attempt carries on from
    // them.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      std::weak_ptr<TcpConnection> weak = shared_from_this();
      SocketPoller::shared().armOn(watch_, *queue_, [weak] {
        if (auto self = weak.lock()) self->attempt();
      });
      return;
    }
    Completion done = std::move(pending_);
    pending_ = nullptr;
    // `setState` takes the same mutex. The state handler hears of the failure before the
    // completion does.
    lock.unlock();
    NetError error(err);
    setState(State::failed, error);
    done({}, false, error);
    return;
  }
}

void TcpConnection::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::cancelled) return;
    state_ = State::cancelled;
    pending_ = nullptr;
    stateHandler_ = nullptr;
  }
  // The watch goes first: once closed, the descriptor's number may be given to another socket.
  SocketPoller::shared().remove(watch_);
  ::close(fd_);
}

}  // namespace tavro
