#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NetError.h"
#include "Platform/Network/SocketPoller.h"
#include "Platform/Network/TcpConnection.h"

namespace tavro {

// A TCP listener on one port of one of the machine's addresses. Making it fails only when no
// socket can be had at all; an address or port that cannot be bound or listened on is reported
// later, as the failed state, on the queue it was started on, as the phone's own listeners do. New
// connections reach the new-connection handler on that queue, not yet started.
class TcpListener final : public std::enable_shared_from_this<TcpListener> {
 public:
  enum class State { setup, ready, failed, cancelled };
  using StateHandler = std::function<void(State, const std::optional<NetError>&)>;
  using ConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

  // `host`: the dotted IPv4 address to listen on. Throws NetError when no socket can be made.
  static std::shared_ptr<TcpListener> make(const TcpParameters& parameters, std::uint16_t port, std::string host);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(ConnectionHandler handler);
  // Binds and listens on `queue`; the outcome comes as a state.
  void start(DispatchQueue& queue);
  void cancel();
  // The port asked for, or the one the system picked for port 0 once ready.
  std::uint16_t port() const;

 private:
  TcpListener(int fd, TcpParameters parameters, std::uint16_t port, std::string host);
  void open();
  void acceptReady();
  void setState(State state, const std::optional<NetError>& error);

  mutable std::mutex mutex_;
  int fd_;
  const TcpParameters parameters_;
  const std::string host_;
  std::uint16_t port_;
  SocketPoller::Id watch_ = 0;
  DispatchQueue* queue_ = nullptr;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
  State state_ = State::setup;
};

}  // namespace tavro
