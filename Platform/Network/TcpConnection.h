#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Base/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NetError.h"
#include "Platform/Network/SocketPoller.h"

namespace tavro {

// What listeners and their connections are made with.
struct TcpParameters {
  bool noDelay = true;
  // Binding a port whose earlier connections still linger (SO_REUSEADDR); never a port another
  // socket listens on.
  bool allowLocalEndpointReuse = true;
  // Peer-to-peer interfaces are never used here; kept so callers state it.
  bool includePeerToPeer = false;
};

// A remote host and port, the host as text.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// One accepted TCP connection, read in blocks. Its handlers run on the queue it was started on.
// Nothing is written: the cast streams only flow towards the phone.
class TcpConnection final : public std::enable_shared_from_this<TcpConnection> {
 public:
  enum class State { setup, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::optional<NetError>&)>;
  // Data (possibly empty), whether the peer has closed its side, and an error.
  using Completion = std::function<void(Bytes, bool isComplete, const std::optional<NetError>&)>;

  // Takes ownership of a connected socket.
  static std::shared_ptr<TcpConnection> adopt(int fd, const TcpParameters& parameters);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The peer's address; none when the socket does not name one.
  std::optional<HostPort> remoteEndpoint() const { return remote_; }
  void setStateHandler(StateHandler handler);
  // Handlers and completions run on `queue` from now on; the state becomes ready.
  void start(DispatchQueue& queue);
  // Delivers between `minimum` and `maximum` bytes once at least `minimum` are there, or what
  // is there when the peer closes or the connection fails. One receive at a time.
  void receive(std::size_t minimum, std::size_t maximum, Completion completion);
  // Closes the connection; no handler or completion runs after this returns.
  void cancel();

 private:
  TcpConnection(int fd, std::optional<HostPort> remote);
  void attempt();
  void setState(State state, const std::optional<NetError>& error);

  std::mutex mutex_;
  int fd_;
  const std::optional<HostPort> remote_;
  SocketPoller::Id watch_ = 0;
  DispatchQueue* queue_ = nullptr;
  StateHandler stateHandler_;
  State state_ = State::setup;
  Completion pending_;
  std::size_t min_ = 1, max_ = 1;
  Bytes have_;
};

}  // namespace tavro
