/*
 * Serves registered contents to HTTP clients on a loopback socket and bends chosen responses into
 * faults. One thread accepts connections and starts a further thread for each; that thread
 * collects bytes up to a blank line, passes the head to answer(), and goes on with the next
 * request until answer() returns false. Tests register paths and fault rules and read the request
 * log from their own threads, so this state is shared under one mutex, which is not held while
 * sending. A condition variable wakes both tests waiting for bytes and stalled responses.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tavro::test {

namespace {

class MemoryContent final : public LoopbackHttpServer::Content {
 public:
  explicit MemoryContent(Bytes data) : data_(std::move(data)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
  // The span points straight into data_ and leaves the scratch buffer alone, so it must not
  // outlive this object; callers must keep offset + n within size().
  std::span<const std::uint8_t> view(std::int64_t offset, std::size_t n, std::vector<std::uint8_t>&) const override {
    return {data_.data() + offset, n};
  }

 private:
  Bytes data_;
};

// Each step (adding, xor with a right shift, multiplying by an odd number) can be undone in 64
// bits, so different inputs never give the same output. The pattern's words are all different
// because of this.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class PatternContent final : public LoopbackHttpServer::Content {
 public:
  // The multiplication moves small seeds into high bits too. With the plain seed, seeds 1 and 2
  // would merely swap small word indexes around, and two files would hold largely the same words
  // in another order.
  PatternContent(std::int64_t size, std::uint64_t seed) : size_(size), seed_(seed * 0x100000001B3ull) {}
  std::int64_t size() const override { return size_; }
  std::span<const std::uint8_t> view(std::int64_t offset, std::size_t n,
                                     std::vector<std::uint8_t>& scratch) const override {
    // Whole words covering the range are made, then the span skips the bytes in front. Offset 10
    // with n = 4 gives first 1 and last 2, so one word (bytes 8 to 15) is made and the span starts
    // 2 bytes into it. The same offset thus gives the same byte however the reads are cut.
    const std::int64_t first = offset / 8;
    const std::int64_t last = (offset + static_cast<std::int64_t>(n) + 7) / 8;
    scratch.resize(static_cast<std::size_t>(last - first) * 8);
    for (std::int64_t w = first; w < last; ++w) {
      std::uint64_t v = mix(static_cast<std::uint64_t>(w) ^ seed_);
      std::memcpy(scratch.data() + (w - first) * 8, &v, 8);
    }
    return {scratch.data() + (offset - first * 8), n};
  }

 private:
  std::int64_t size_;
  std::uint64_t seed_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The Last-Modified of each version of the files (as their ETag is "v1", "v2").
const char* lastModified(int generation) {
  return generation == 1 ? "Wed, 21 Oct 2015 07:28:00 GMT" : "Thu, 22 Oct 2015 09:00:00 GMT";
}

// A decimal number that is the whole text and fits in 63 bits.
std::optional<std::int64_t> decimal(const std::string& text) {
  // from_chars accepts a leading minus sign, so the first character is checked here; "-5" and the
  // empty text are both refused.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The first and last byte (inclusive) that "first-last", "first-" or "-suffix" asks of a file
// of `size` bytes; none when the text is not such a range or asks for nothing the file has.
std::optional<std::pair<std::int64_t, std::int64_t>> byteRange(const std::string& asked, std::int64_t size) {
  const std::size_t dash = asked.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string firstText = asked.substr(0, dash), lastText = asked.substr(dash + 1);
  if (firstText.empty()) {
    auto suffix = decimal(lastText);
    if (!suffix || *suffix == 0 || size == 0) return std::nullopt;
    // A suffix longer than the file means the whole file: of 100 bytes, "-30" gives 70 to 99 and
    // "-500" gives 0 to 99.
    return std::make_pair(std::max<std::int64_t>(0, size - *suffix), size - 1);
  }
  auto first = decimal(firstText);
  if (!first || *first >= size) return std::nullopt;
  if (lastText.empty()) return std::make_pair(*first, size - 1);
  auto last = decimal(lastText);
  if (!last || *last < *first) return std::nullopt;
  // An end past the file is cut back rather than refused: of 100 bytes, "90-200" gives 90 to 99.
  return std::make_pair(*first, std::min(size - 1, *last));
}

}  // namespace

std::shared_ptr<LoopbackHttpServer::Content> LoopbackHttpServer::bytes(Bytes data) {
  return std::make_shared<MemoryContent>(std::move(data));
}

std::shared_ptr<LoopbackHttpServer::Content> LoopbackHttpServer::pattern(std::int64_t size, std::uint64_t seed) {
  return std::make_shared<PatternContent>(size, seed);
}

Bytes LoopbackHttpServer::all(const Content& content) {
  std::vector<std::uint8_t> scratch;
  auto v = content.view(0, static_cast<std::size_t>(content.size()), scratch);
  // The bytes are copied because the view may lie in the local scratch buffer.
  return Bytes(v.begin(), v.end());
}

std::string LoopbackHttpServer::sha256(const Content& content) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> scratch;
  // Hashing in steps of 1 MiB keeps the scratch buffer at that size even for a huge generated
  // content.
  constexpr std::int64_t STEP = 1 << 20;
  for (std::int64_t at = 0; at < content.size(); at += STEP) {
    auto v = content.view(at, static_cast<std::size_t>(std::min(STEP, content.size() - at)), scratch);
    EVP_DigestUpdate(ctx, v.data(), v.size());
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

LoopbackHttpServer::LoopbackHttpServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back after the bind, so
  // servers running side by side do not collide.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because acceptLoop() needs the listening socket.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex together with the shutdowns: a connection is either already listed and
    // shut down here, or acceptLoop() sees the flag and closes it. The shutdowns wake threads
    // blocked in recv or send.
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    // After the accept thread has been joined no thread can be added. They are joined outside the
    // lock, since each connection thread takes the mutex to remove itself before it ends.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void LoopbackHttpServer::serve(const std::string& path, std::shared_ptr<Content> content) {
  std::lock_guard lock(mutex_);
  files_[path] = File{std::move(content), {}};
}

void LoopbackHttpServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  files_[path] = File{nullptr, location};
}

void LoopbackHttpServer::fault(Fault fault, int nth, std::int64_t at) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{fault, nth, at});
}

std::string LoopbackHttpServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<LoopbackHttpServer::Seen> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int LoopbackHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(seen_.size());
}

bool LoopbackHttpServer::waitForBytes(std::int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // sendBody() raises the counter under the same mutex before it notifies, so a wakeup cannot slip
  // in between this check and the wait.
  return cv_.wait_for(lock, timeout, [&] { return bytesSent_.load() >= n; });
}

void LoopbackHttpServer::releaseStalls() {
  std::lock_guard lock(mutex_);
  ++stallEpoch_;
  cv_.notify_all();
}

void LoopbackHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call is retried; another error, such as the one after the destructor's
      // shutdown, ends the loop.
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Head and body go out in separate sends; without this option a small second one could be held
    // back until the first is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void LoopbackHttpServer::serveConnection(int fd) {
  std::string buffer;
  char chunk[8192];
  bool open = true;
  bool junk = false;
  while (open) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Zero means the client has closed its side and a negative value an error; a head that has
      // grown past 65536 bytes without a blank line ends the connection as well.
      if (n <= 0 || buffer.size() > 65536) {
        open = false;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open) break;
    std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in the buffer, as they begin the next request when a client
    // sends several at once.
    buffer.erase(0, end + 4);
    open = answer(fd, head, junk);
  }
  std::lock_guard lock(mutex_);
  // Removal and close happen under one lock. Otherwise the destructor could shut down a descriptor
  // number that had been closed and given to something else.
  std::erase(connections_, fd);
  ::close(fd);
}

bool LoopbackHttpServer::sendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test process. A send may take only part of the data, hence the loop.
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

bool LoopbackHttpServer::sendBody(int fd, const Content& content, std::int64_t offset, std::int64_t count,
                                  std::size_t index) {
  std::vector<std::uint8_t> scratch;
  constexpr std::int64_t STEP = 1 << 20;
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = std::min(STEP, count - done);
    auto v = content.view(offset + done, static_cast<std::size_t>(n), scratch);
    if (!sendAll(fd, v.data(), v.size())) return false;
    done += n;
    {
      // Progress is counted once a step has been handed over whole; a step that fails midway is
      // not counted. The entry is found by index because seen_ may grow and move its elements
      // meanwhile.
      std::lock_guard lock(mutex_);
      seen_[index].bodyBytes += n;
      seen_[index].finished = std::chrono::steady_clock::now();
      bytesSent_ += n;
    }
    cv_.notify_all();
  }
  return true;
}

void LoopbackHttpServer::stallUntilReleased() {
  std::unique_lock lock(mutex_);
  // Remembering the current epoch means only a release after this point ends the wait; an earlier
  // one does not count. The 60 second limit keeps a forgotten release from hanging a test.
  const int epoch = stallEpoch_;
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_ || stallEpoch_ != epoch; });
}

bool LoopbackHttpServer::answer(int fd, const std::string& head, bool& junkNext) {
  // Request line and header fields.
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  std::map<std::string, std::string> headers;
  // `at` stands on the line break before each field, so the field starts at at + 2. A head with no
  // fields has no line break and skips the loop.
  for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Names are stored in lower case, so header() must be asked with lower-case names.
      auto [it, added] = headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
      if (!added) it->second += ", " + trim(line.substr(colon + 1));
    }
    at = next;
  }
  std::string method = requestLine.substr(0, requestLine.find(' '));
  std::size_t p1 = requestLine.find(' ');
  std::size_t p2 = requestLine.find(' ', p1 + 1);
  std::string path = requestLine.substr(p1 + 1, p2 - p1 - 1);
  auto header = [&](const char* name) -> std::optional<std::string> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };

  std::size_t index;
  Fault fault = Fault::none;
  std::int64_t at = 0;
  // A copy taken under the lock: its shared pointer keeps the content alive while the body is
  // sent, even if serve() replaces the path meanwhile.
  File file;
  std::string etag;
  bool noValidator = false, weakEtag = false;
  std::string modified;
  {
    std::lock_guard lock(mutex_);
    index = seen_.size();
    seen_.push_back(Seen{path,
                         header("range"),
                         header("if-range"),
                         header("accept-encoding"),
                         0,
                         0,
                         std::chrono::steady_clock::now(),
                         {}});
    // Of several matching rules the last one added decides the fault and its `at`, while the two
    // validator flags add up.
    for (const Rule& r : rules_) {
      if (r.nth >= 0 && static_cast<std::size_t>(r.nth) != index) continue;
      if (r.fault == Fault::noValidator) {
        noValidator = true;  // combines with any other fault
      } else if (r.fault == Fault::weakEtag) {
        weakEtag = true;  // so does this
      } else {
        fault = r.fault;
        at = r.at;
      }
    }
    // The generation is shared by all paths and stays at 2 for later requests.
    if (fault == Fault::changedEtag) etagGeneration_ = 2;
    etag = "\"v" + std::to_string(etagGeneration_) + "\"";
    modified = lastModified(etagGeneration_);
    auto it = files_.find(path);
    if (it != files_.end()) file = it->second;
  }
  if (junkNext) {
    // The answer to this request is what the last one left behind.
    static constexpr char JUNK[] = "this is not HTTP\r\n";
    sendAll(fd, JUNK, sizeof JUNK - 1);
    return false;
  }
  auto respond = [&](int status, const std::vector<std::string>& extra, std::int64_t length) {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the head is sent, so a client that has the response finds its status in
      // requests().
      seen_[index].status = status;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const std::string& h : extra) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return sendAll(fd, out.data(), out.size());
  };

  // The result is false even when the sending worked: closing keeps a request body, which is not
  // read here, from being taken for the next request.
  if (method != "GET") return respond(405, {}, 0) && false;
  if (!file.redirectTo.empty()) return respond(302, {"Location: " + file.redirectTo}, 0);
  if (!file.content) return respond(404, {}, 0);
  const Content& content = *file.content;
  const std::int64_t size = content.size();
  if (fault == Fault::status500) return respond(500, {}, 4) && sendAll(fd, "oops", 4);

  std::vector<std::string> validators;
  if (!noValidator) validators = {"ETag: " + std::string(weakEtag ? "W/" : "") + etag, "Last-Modified: " + modified};

  // The asked range, honoured unless If-Range names another version.
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  bool unsatisfiable = false;
  if (auto r = header("range"); r && r->rfind("bytes=", 0) == 0 && fault != Fault::ignoreRange) {
    range = byteRange(r->substr(6), size);
    unsatisfiable = !range;
    // A weak ETag never matches here, nor does more than one validator.
    if (auto ifRange = header("if-range"); ifRange && (weakEtag || *ifRange != etag) && *ifRange != modified) {
      // The client's copy is of another version, so it gets the whole file with 200, even where
      // its range alone would have led to 416.
      range.reset();
      unsatisfiable = false;
    }
  }
  if (fault == Fault::status416 || unsatisfiable) {
    return respond(416, {"Content-Range: bytes */" + std::to_string(size)}, 0);
  }

  if (fault == Fault::endless) {
    std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    for (const std::string& h : validators) out += h + "\r\n";
    out += "\r\n";
    if (!sendAll(fd, out.data(), out.size())) return false;
    {
      std::lock_guard lock(mutex_);
      seen_[index].status = 200;
    }
    // With `at` = 250 and a file of 100 bytes the rounds send 100, 100 and 50. As no length was
    // announced, only closing the connection marks the end.
    for (std::int64_t sent = 0; at <= 0 || sent < at; sent += size) {
      if (!sendBody(fd, content, 0, at > 0 ? std::min(size, at - sent) : size, index)) break;
    }
    return false;
  }
  std::int64_t start = 0, count = size;
  int status = 200;
  std::vector<std::string> extra = validators;
  if (range && fault == Fault::pastRangeEnd) range->second = size - 1;
  if (!header("range") && fault == Fault::partialToPlain && size > 0) range = std::make_pair(0, size - 1);
  if (range) {
    const auto [first, last] = *range;
    status = 206;
    // Header and body shift together: an asked 10-19 becomes 11-19 with 9 bytes. For a one-byte
    // range the count would be 0, and the max below keeps it from going negative.
    start = first + (fault == Fault::wrongStart ? 1 : 0);
    count = std::max<std::int64_t>(0, last - start + 1);
    extra.push_back("Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                    std::to_string(size));
  }
  if (fault == Fault::empty206) {
    status = 206;
    return respond(status, extra, 0);
  }
  // The head announces the full count whatever the fault, so a body that ends early below leaves
  // the client waiting for bytes or seeing a cut transfer.
  if (!respond(status, extra, count)) return false;
  switch (fault) {
    case Fault::stall: {
      std::int64_t first = std::min(at, count);
      if (!sendBody(fd, content, start, first, index)) return false;
      stallUntilReleased();
      // A client still there gets the rest.
      return sendBody(fd, content, start + first, count - first, index);
    }
    case Fault::dropAt: {
      // `at` is a position in the file here, not in the body: with `at` = 150, a body starting at
      // 100 gets up to 50 bytes and one starting at 200 gets none.
      std::int64_t upTo = std::clamp<std::int64_t>(at - start, 0, count);
      sendBody(fd, content, start, upTo, index);
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    case Fault::shortBody: {
      sendBody(fd, content, start, std::min(at, count), index);
      return false;
    }
    case Fault::junkAfterBody: junkNext = true; return sendBody(fd, content, start, count, index);
    default: return sendBody(fd, content, start, count, index);
  }
}

}  // namespace tavro::test
