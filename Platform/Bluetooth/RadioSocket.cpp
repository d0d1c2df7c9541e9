/*
 * Carries RadioMessages over a Unix stream socket and makes the client's end of it. connect
 * reaches the server, checks its user and wraps the descriptor in a SocketConnection, whose thread
 * reads frames and passes them to the receiver until the stream ends or a frame is malformed, then
 * reports radioLost. join goes through SharedRadio and falls back to a radio of its own. The frame
 * helpers keep no state, so callers must see to it that one thread at a time writes to a
 * descriptor.
 */
#include "Platform/Bluetooth/RadioSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Bluetooth/SharedRadio.h"
#include "Platform/Bluetooth/SimRadio.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/AppPaths.h"

namespace tavro {

namespace {

// A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
// peer into an error instead of a SIGPIPE that would end the process. After a false, part of a
// frame may already be out.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    // Zero means the peer ended the stream, even if that happens in the middle of a frame.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// `lock_` guards the receiver and is held while it runs; `writeLock_` keeps frames whole and the
// descriptor open during a write. With two locks, a slow send does not hold up delivery.
class SocketConnection final : public RadioConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {
    reader_ = startNamedThread("radio-link", [this] { run(); });
  }
  ~SocketConnection() override { close(); }

  void setReceiver(Receiver receiver) override {
    std::lock_guard guard(lock_);
    if (!closed_) receiver_ = std::move(receiver);
  }
  void send(RadioMessage message) override {
    std::lock_guard guard(writeLock_);
    if (!closed_) RadioSocket::writeFrame(fd_, message);  // a broken socket shows up on the reader
  }
  void close() override {
    {
      // Taking `lock_` waits for a receiver call in progress. Clearing the receiver here also
      // means that the reader's final radioLost reaches nobody after a deliberate close.
      std::lock_guard guard(lock_);
      if (closed_) return;
      closed_ = true;
      receiver_ = nullptr;
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a reader blocked in recv. It must have ended before the descriptor is
    // closed, or it could read from an unrelated file given the same number.
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();
      } else {
        reader_.join();
      }
    }
    // Waits for a send still using the descriptor; later ones see `closed_` and leave it alone.
    std::lock_guard guard(writeLock_);
    ::close(fd_);
  }

 private:
  void run() {
    for (;;) {
      RadioMessage m;
      if (!RadioSocket::readFrame(fd_, m)) break;
      deliver(std::move(m));
    }
    deliver(RadioMessage::of(RadioOp::radioLost));
  }
  void deliver(RadioMessage m) {
    std::lock_guard guard(lock_);
    if (receiver_) receiver_(std::move(m));
  }

  int fd_;
  std::thread reader_;
  std::mutex lock_;
  std::mutex writeLock_;
  Receiver receiver_;
  // Atomic because close sets it under `lock_` while send reads it under `writeLock_`.
  std::atomic<bool> closed_{false};
};

}  // namespace

std::filesystem::path RadioSocket::defaultPath() {
  if (const char* env = std::getenv("ULVO_RADIO_SOCKET"); env && *env) return env;
  return AppPaths::runtime() / "radio.sock";
}

bool RadioSocket::socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string p = path.string();
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The terminating zero needs room too: with Linux's 108-byte sun_path, 107 bytes fit and 108 are
  // refused.
  if (p.empty() || p.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool RadioSocket::sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool RadioSocket::writeFrame(int fd, const RadioMessage& message) {
  Bytes body = message.encode();
  if (body.size() > RadioMessage::MAX_ENCODED) return false;
  Bytes frame;
  frame.reserve(4 + body.size());
  // A 7-byte body gets the header 0, 0, 0, 7. An oversized body is refused above, before anything
  // is written.
  appendBE(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return writeAll(fd, frame.data(), frame.size());
}

std::optional<std::size_t> RadioSocket::frameLength(std::span<const std::uint8_t, 4> header) {
  // The span's fixed size of four guarantees the bytes, so the optional is dereferenced without a
  // test. Zero is refused below because an encoded message has at least its op byte.
  const std::uint32_t n = *readBE<std::uint32_t>(std::span<const std::uint8_t>(header), 0);
  if (n == 0 || n > RadioMessage::MAX_ENCODED) return std::nullopt;
  return n;
}

bool RadioSocket::readFrame(int fd, RadioMessage& message) {
  std::uint8_t head[4];
  if (!readAll(fd, head, 4)) return false;
  const std::optional<std::size_t> n = frameLength(head);
  if (!n) return false;
  // The length has been limited by now, so a header cannot ask for more than MAX_ENCODED bytes.
  // `message` stays untouched unless the whole frame decodes.
  Bytes body(*n);
  if (!readAll(fd, body.data(), *n)) return false;
  auto m = RadioMessage::decode(body);
  if (!m) return false;
  message = std::move(*m);
  return true;
}

std::shared_ptr<RadioConnection> RadioSocket::connect(const std::filesystem::path& path, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::shared_ptr<RadioConnection> {
    if (why) *why = reason;
    return nullptr;
  };
  sockaddr_un addr{};
  const std::string p = path.string();
  if (!socketAddress(path, addr)) return fail("socket path too long: " + p);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The reason is built before the close, which may overwrite errno.
    std::string reason = std::string("connect ") + p + ": " + std::strerror(errno);
    ::close(fd);
    return fail(reason);
  }
  if (!sameUser(fd)) {
    ::close(fd);
    return fail("the radio at " + p + " belongs to another user");
  }
  return std::make_shared<SocketConnection>(fd);
}

std::shared_ptr<RadioConnection> RadioSocket::join(const std::filesystem::path& path) {
  std::string why;
  if (auto c = SharedRadio::at(path)->connect(&why)) return c;
  // Nobody else could reach a radio of this process alone: it only says that there is none.
  std::fprintf(stderr, "simulated radio: %s\n", why.c_str());
  auto radio = SimRadio::make();
  radio->setState(ManagerState::unsupported);
  return radio->connect();
}

}  // namespace tavro
