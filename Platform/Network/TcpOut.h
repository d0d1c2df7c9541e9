#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// One outgoing TCP connection to an IPv4 address: a blocking stream socket with a bounded
// connect, a send buffer of the caller's choice and a 5 s send time-out, so a receiver that stops
// reading turns into a write failure instead of a writer blocked for ever. Writes never raise
// SIGPIPE (MSG_NOSIGNAL). It never reads. Not locked: one queue uses an instance at a time.
class TcpOut final {
 public:
  // What went wrong; `what()` is the description every log line and failure text inserts.
  class Failure final : public std::runtime_error {
   public:
    enum class Kind { refused, io, timeout };
    Failure(Kind kind, const std::string& text);
    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

   private:
    Kind kind_;
  };

  static constexpr int SEND_TIMEOUT_S = 5;

  // `host` is a dotted IPv4 address (no name is looked up); `timeout` in seconds must be finite
  // and fit a 32-bit millisecond count; without `sendBuffer` the system default stays. Blocks for
  // at most about `timeout`. Throws Failure.
  static std::unique_ptr<TcpOut> connect(const std::string& host, std::uint16_t port, double timeout,
                                         std::optional<int> sendBuffer);

  ~TcpOut();
  TcpOut(const TcpOut&) = delete;
  TcpOut& operator=(const TcpOut&) = delete;

  // Returns once every byte is handed to the socket; nothing to write returns at once on an open
  // connection. Throws Failure (io).
  void write(const Bytes& bytes);
  void write(const std::uint8_t* data, std::size_t count);
  // Closes once; later writes fail with io "closed".
  void close();

  int fd() const { return fd_; }
  // The send buffer the kernel actually gives (Linux doubles the asked size and caps it).
  int effectiveSendBuffer() const;

 private:
  explicit TcpOut(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavro
