#include "Platform/Bluetooth/RadioSocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro {

namespace {

// A peer that stops reading must not stall the radio's queue for long.
constexpr int SEND_TIMEOUT_S = 2;

struct Client {
  int fd = -1;
  SimRadio::EndpointId id = 0;
  std::mutex writeLock;
  bool open = true;  // under writeLock: the fd may be written
  std::atomic<bool> finished{false};
  std::thread reader;
};

// Whether a process listens on the socket at this address: a bare connect, with no endpoint
// made on its radio.
bool listening(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

void closeClient(Client& c) {
  ::shutdown(c.fd, SHUT_RDWR);
  if (c.reader.joinable()) c.reader.join();
  std::lock_guard guard(c.writeLock);
  c.open = false;
  ::close(c.fd);
}

}  // namespace

struct RadioSocketServer::Impl {
  std::shared_ptr<SimRadio> radio;
  std::filesystem::path path;
  int listenFd = -1;
  int lockFd = -1;  // held while serving
  int wake[2] = {-1, -1};
  // A byte from each reader that ends, so the acceptor joins it at once.
  int finished[2] = {-1, -1};
  std::thread acceptor;
  mutable std::mutex lock;
  std::list<std::shared_ptr<Client>> clients;

  void acceptLoop() {
    for (;;) {
      pollfd fds[3] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}, {finished[0], POLLIN, 0}};
      int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[2].revents & POLLIN) {
        char drain[64];
        while (::read(finished[0], drain, sizeof drain) > 0) {
        }
      }
      reapFinished();
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!RadioSocket::sameUser(fd)) {
        ::close(fd);
        continue;
      }
      if (served() >= MAX_CLIENTS) {
        // One thread per client: a flood of connections must not become a flood of threads.
        std::fprintf(stderr, "radio: refusing a connection — %zu clients already served\n", MAX_CLIENTS);
        ::close(fd);
        continue;
      }
      timeval tv{SEND_TIMEOUT_S, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      start(fd);
    }
  }

  void start(int fd) {
    auto c = std::make_shared<Client>();
    c->fd = fd;
    std::weak_ptr<Client> weak = c;
    c->id = radio->attach([weak](const RadioMessage& m) {
      auto client = weak.lock();
      if (!client) return;
      std::lock_guard guard(client->writeLock);
      if (client->open && !RadioSocket::writeFrame(client->fd, m)) {
        client->open = false;
        ::shutdown(client->fd, SHUT_RDWR);
      }
    });
    Client* raw = c.get();
    auto r = radio;
    const int told = finished[1];
    c->reader = startNamedThread("radio-serve", [raw, r, told] {
      for (;;) {
        RadioMessage m;
        if (!RadioSocket::readFrame(raw->fd, m)) break;
        r->receive(raw->id, std::move(m));
      }
      r->detach(raw->id);
      raw->finished = true;
      ::shutdown(raw->fd, SHUT_RDWR);  // the peer hears the end at once
      const char x = 1;
      [[maybe_unused]] ssize_t w = ::write(told, &x, 1);
    });
    std::lock_guard guard(lock);
    clients.push_back(std::move(c));
  }

  std::size_t served() const {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (auto& c : clients) n += c->finished ? 0 : 1;
    return n;
  }

  void reapFinished() {
    std::list<std::shared_ptr<Client>> done;
    {
      std::lock_guard guard(lock);
      for (auto it = clients.begin(); it != clients.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = clients.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) closeClient(*c);
  }
};

std::unique_ptr<RadioSocketServer> RadioSocketServer::serve(std::shared_ptr<SimRadio> radio,
                                                            const std::filesystem::path& path, std::string* why,
                                                            bool* servedElsewhere) {
  if (servedElsewhere) *servedElsewhere = false;
  auto fail = [&](const std::string& reason) -> std::unique_ptr<RadioSocketServer> {
    if (why) *why = reason;
    return nullptr;
  };
  auto elsewhere = [&](const std::string& reason) {
    if (servedElsewhere) *servedElsewhere = true;
    return fail(reason);
  };
  sockaddr_un addr{};
  const std::string p = path.string();
  if (!RadioSocket::socketAddress(path, addr)) return fail("socket path too long: " + p);

  // Whoever holds the lock beside the path serves there (or is about to): only the holder checks,
  // replaces and binds the socket file, so two processes never race between the check and the bind.
  const std::string lockPath = p + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail("cannot lock " + lockPath + ": " + std::strerror(errno));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lockFd);
    if (e == EWOULDBLOCK) return elsewhere("a radio is already served at " + p);
    return fail("cannot lock " + lockPath + ": " + std::strerror(e));
  }
  auto failLocked = [&](const std::string& reason) {
    ::close(lockFd);
    return fail(reason);
  };

  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    if (listening(addr)) {
      ::close(lockFd);
      return elsewhere("a radio is already served at " + p);
    }
    struct stat st {};
    // Only a socket file is ours to replace: never remove something else found at the path.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return failLocked(p + " exists and is not a socket");
    ::unlink(p.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failLocked(std::string("socket: ") + std::strerror(errno));
  // The file is made private before it listens, so nobody can connect while it has another mode;
  // the process's file mode mask is left alone.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(p.c_str(), 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    std::string reason = std::string("bind ") + p + ": " + std::strerror(errno);
    ::close(fd);
    return failLocked(reason);
  }
  auto impl = std::make_unique<Impl>();
  impl->radio = std::move(radio);
  impl->path = path;
  impl->listenFd = fd;
  impl->lockFd = lockFd;
  if (::pipe2(impl->wake, O_CLOEXEC) != 0 || ::pipe2(impl->finished, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string reason = std::string("pipe: ") + std::strerror(errno);
    for (int end : {impl->wake[0], impl->wake[1]}) {
      if (end >= 0) ::close(end);
    }
    ::close(fd);
    ::unlink(p.c_str());
    return failLocked(reason);
  }
  Impl* raw = impl.get();
  impl->acceptor = startNamedThread("radio-accept", [raw] { raw->acceptLoop(); });
  return std::unique_ptr<RadioSocketServer>(new RadioSocketServer(std::move(impl)));
}

RadioSocketServer::RadioSocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RadioSocketServer::~RadioSocketServer() {
  char x = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->wake[1], &x, 1);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  ::unlink(impl_->path.c_str());
  std::list<std::shared_ptr<Client>> all;
  {
    std::lock_guard guard(impl_->lock);
    all.swap(impl_->clients);
  }
  for (auto& c : all) closeClient(*c);
  // Every reader has been joined, so none writes to this pipe any more.
  ::close(impl_->finished[0]);
  ::close(impl_->finished[1]);
  // Last: the socket file is gone before another process may take the path.
  ::close(impl_->lockFd);
}

const std::filesystem::path& RadioSocketServer::path() const {
  return impl_->path;
}

std::size_t RadioSocketServer::clients() const {
  return impl_->served();
}

}  // namespace tavro
