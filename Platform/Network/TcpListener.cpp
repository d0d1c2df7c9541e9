/*
 * Opens a port and turns waiting clients into connections. `start` posts `open`, which binds,
 * listens and adds a poller watch; `acceptReady` then takes the waiting clients and arms the watch
 * to be run again. Handlers and state are shared under `mutex_`, and handlers are copied out and
 * called without it. Set both handlers before `start`, or early states and clients may be missed.
 */
#include "Platform/Network/TcpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavro {

std::shared_ptr<TcpListener> TcpListener::make(const TcpParameters& parameters, std::uint16_t port, std::string host) {
  // Non-blocking, so that the accept loop ends when nobody is waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw NetError(errno);
  if (parameters.allowLocalEndpointReuse) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return std::shared_ptr<TcpListener>(new TcpListener(fd, parameters, port, std::move(host)));
}

TcpListener::TcpListener(int fd, TcpParameters parameters, std::uint16_t port, std::string host)
    : fd_(fd), parameters_(parameters), host_(std::move(host)), port_(port) {}

TcpListener::~TcpListener() {
  cancel();
}

void TcpListener::setStateHandler(StateHandler handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
}

void TcpListener::setNewConnectionHandler(ConnectionHandler handler) {
  std::lock_guard lock(mutex_);
  connectionHandler_ = std::move(handler);
}

std::uint16_t TcpListener::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void TcpListener::start(DispatchQueue& queue) {
  {
    std::lock_guard lock(mutex_);
    // The state stays setup until `open` runs, so `queue_` is what marks a listener as already
    // started.
    if (queue_ || state_ != State::setup) return;
    queue_ = &queue;
  }
  std::weak_ptr<TcpListener> weak = shared_from_this();
  queue.async([weak] {
    if (auto self = weak.lock()) self->open();
  });
}

void TcpListener::open() {
  int fd;
  std::uint16_t port;
  {
    std::lock_guard lock(mutex_);
    // A `cancel` that came before this block has already closed the descriptor.
    if (state_ != State::setup) return;
    fd = fd_;
    port = port_;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1) {
    // inet_pton does not set errno for malformed text, so a code is chosen here.
    setState(State::failed, NetError(EADDRNOTAVAIL));
    return;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    setState(State::failed, NetError(errno));
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::setup) return;
    // Stored before ready is reported, so a state handler that calls `port` sees the system's
    // choice for port 0.
    port_ = ntohs(a.sin_port);
    // Added under the same lock as the state check: a later `cancel` is sure to see the watch and
    // remove it.
    watch_ = SocketPoller::shared().add(fd);
  }
  setState(State::ready, std::nullopt);
  // Nothing is armed yet; this first pass takes clients that came since listen, and arms the watch
  // when it ends.
  acceptReady();
}

// With three clients waiting, the loop accepts three, and the fourth accept4 fails with EAGAIN,
// which arms the watch and returns.
void TcpListener::acceptReady() {
  for (;;) {
    ConnectionHandler handler;
    int fd;
    {
      std::lock_guard lock(mutex_);
      // Checked for every client, so a handler that calls `cancel` ends the loop before the closed
      // descriptor is used.
      if (state_ != State::ready) return;
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // ECONNABORTED means this client left while it was queued; others may still be waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Nothing waiting (or no descriptor to spare right now): ask for the next one.
        std::weak_ptr<TcpListener> weak = shared_from_this();
        SocketPoller::shared().armOn(watch_, *queue_, [weak] {
          if (auto self = weak.lock()) self->acceptReady();
        });
        return;
      }
      handler = connectionHandler_;
    }
    auto connection = TcpConnection::adopt(fd, parameters_);
    // Without a handler the last reference goes here, and the connection's destructor closes the
    // socket.
    if (handler) handler(std::move(connection));
  }
}

void TcpListener::setState(State state, const std::optional<NetError>& error) {
  StateHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::cancelled) return;
    state_ = state;
    handler = stateHandler_;
  }
  if (handler) handler(state, error);
}

void TcpListener::cancel() {
  SocketPoller::Id watch;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::cancelled) return;
    state_ = State::cancelled;
    stateHandler_ = nullptr;
    connectionHandler_ = nullptr;
    watch = watch_;
  }
  // Ids start at 1, so 0 means that `open` never added a watch. Removal comes before the close,
  // while the descriptor is still this listener's.
  if (watch) SocketPoller::shared().remove(watch);
  ::close(fd_);
}

}  // namespace tavro
