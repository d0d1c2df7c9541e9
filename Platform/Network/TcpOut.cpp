/*
 * Connects to an address and sends bytes, with a time limit on the connect and on each send.
 * `connect` makes the socket non-blocking only while it waits in poll, then restores the old
 * flags, because `write` counts on a blocking socket with a send time-out. Problems are thrown as
 * Failure, whose kind separates refused, timed out and input/output errors. A descriptor of -1
 * marks a closed instance.
 */
#include "Platform/Network/TcpOut.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro {

namespace {

std::string errorText(int code) {
  return std::strerror(code);
}

}  // namespace

// For a time-out the given text is ignored, so `connect` passes an empty one.
TcpOut::Failure::Failure(Kind kind, const std::string& text)
    : std::runtime_error(kind == Kind::timeout ? std::string("no answer") : text), kind_(kind) {}

std::unique_ptr<TcpOut> TcpOut::connect(const std::string& host, std::uint16_t port, double timeout,
                                        std::optional<int> sendBuffer) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw Failure(Failure::Kind::refused, "bad address " + host);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw Failure(Failure::Kind::io, errorText(errno));

  // Results are not checked: a socket without one of these still works, only less well.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (sendBuffer) {
    int size = *sendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  timeval sendTimeout{SEND_TIMEOUT_S, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, since close may overwrite errno.
    int err = errno;
    if (err != EINPROGRESS) {
      ::close(fd);
      throw Failure(Failure::Kind::refused, errorText(err));
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      // 2.5 seconds become 2500 ms. A negative count would make poll wait without limit.
      ready = ::poll(&p, 1, static_cast<int>(timeout * 1000));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      ::close(fd);
      throw Failure(Failure::Kind::timeout, {});
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      ::close(fd);
      throw Failure(Failure::Kind::refused, errorText(soError));
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return std::unique_ptr<TcpOut>(new TcpOut(fd));
}

TcpOut::~TcpOut() {
  close();
}

void TcpOut::write(const Bytes& bytes) {
  write(bytes.data(), bytes.size());
}

void TcpOut::write(const std::uint8_t* data, std::size_t count) {
  if (fd_ < 0) throw Failure(Failure::Kind::io, "closed");
  // Nothing to send is done at once: an empty buffer may have no data pointer at all.
  if (count == 0) return;
  if (data == nullptr) throw Failure(Failure::Kind::io, "closed");
  std::size_t off = 0;
  while (off < count) {
    // send may take only part: of 10 bytes it may accept 6, and the next round offers the
    // remaining 4. The time-out applies to each send, not to the whole write.
    ssize_t n = ::send(fd_, data + off, count - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired send time-out arrives here as EAGAIN. Earlier bytes may already be on their
      // way, so repeating the whole write on this connection could duplicate them.
      throw Failure(Failure::Kind::io, errorText(errno));
    }
    off += static_cast<std::size_t>(n);
  }
}

void TcpOut::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes the destructor's second call harmless: the number may belong to another socket by
    // then.
    fd_ = -1;
  }
}

int TcpOut::effectiveSendBuffer() const {
  int size = 0;
  socklen_t len = sizeof size;
  // 0 stands for a closed connection or a size that cannot be read.
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return 0;
  return size;
}

}  // namespace tavro
