#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Base/Bytes.h"

namespace tavro::test {

// An HTTP/1.1 server on 127.0.0.1 for the transfer tests: GET with one byte range, If-Range
// against its ETag or Last-Modified, keep-alive, request counters, and faults a real server or
// network shows. A header field sent twice is seen once, its values joined by ", ".
class LoopbackHttpServer {
 public:
  // The bytes served at one path.
  class Content {
   public:
    virtual ~Content() = default;
    virtual std::int64_t size() const = 0;
    // `n` bytes from `offset`: a view into the content, or into `scratch` filled for it.
    virtual std::span<const std::uint8_t> view(std::int64_t offset, std::size_t n,
                                               std::vector<std::uint8_t>& scratch) const = 0;
  };
  // Served from memory as given.
  static std::shared_ptr<Content> bytes(Bytes data);
  // `size` bytes that depend on their offset (no two 8-byte words alike), made as they are sent,
  // so a large file costs no memory.
  static std::shared_ptr<Content> pattern(std::int64_t size, std::uint64_t seed = 1);
  // The whole content, or its SHA-256 as lowercase hexadecimal text.
  static Bytes all(const Content& content);
  static std::string sha256(const Content& content);

  enum class Fault {
    none,
    ignoreRange,  // 200 with the whole file, whatever the Range asks
    wrongStart,   // 206 whose Content-Range (and body) start one byte after the asked start
    status416,    // 416 Range Not Satisfiable
    status500,    // 500 Internal Server Error
    stall,        // `at` bytes of the body, then nothing until released (then the rest)
    dropAt,       // the connection closes when the body reaches byte `at` of the file
    shortBody,    // announces the whole length, sends `at` bytes and closes
    empty206,     // 206 with the asked Content-Range and no body
    changedEtag,  // from this request on the file has another ETag (If-Range no longer matches)
    noValidator,  // neither ETag nor Last-Modified (combines with the other faults)
    weakEtag,     // the ETag is a weak one (combines with the other faults)
    // After the body, bytes that are not HTTP: sent when the next request on the connection
    // arrives, as its answer, and the connection closes.
    junkAfterBody,
    // 200 without a length, the file over and over until the client goes (or, as a guard, `at`
    // bytes have been sent when `at` is above 0; then the connection closes).
    endless,
    // 206 from the asked start to the end of the file, whatever end the Range asks for.
    pastRangeEnd,
    // 206 with the whole file and its Content-Range to a request without Range.
    partialToPlain,
  };

  struct Seen {
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> ifRange;
    std::optional<std::string> acceptEncoding;
    int status = 0;
    std::int64_t bodyBytes = 0;  // body bytes sent so far for this request
    // When the request had been read, and when its last body byte was handed to the socket.
    std::chrono::steady_clock::time_point received, finished;
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  void serve(const std::string& path, std::shared_ptr<Content> content);
  // A 302 from `path` to `location`.
  void redirect(const std::string& path, const std::string& location);
  // Applies `fault` to request number `nth` (from 0, over all paths), or to every request when
  // `nth` is negative.
  void fault(Fault fault, int nth = -1, std::int64_t at = 0);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string base() const;

  std::vector<Seen> requests() const;
  int requestCount() const;
  // Body bytes sent over all requests.
  std::int64_t bytesSent() const { return bytesSent_.load(); }
  // Waits up to `timeout` until `bytesSent()` reaches `n`.
  bool waitForBytes(std::int64_t n, std::chrono::milliseconds timeout) const;
  // Ends every stall now; later stalls still stall.
  void releaseStalls();

 private:
  struct Rule {
    Fault fault;
    int nth;
    std::int64_t at;
  };
  struct File {
    std::shared_ptr<Content> content;
    std::string redirectTo;
  };

  void acceptLoop();
  void serveConnection(int fd);
  // Returns false when the connection is to close. `junkNext`: this request is answered with
  // bytes that are not HTTP; set when the next one is to be.
  bool answer(int fd, const std::string& head, bool& junkNext);
  bool sendAll(int fd, const void* data, std::size_t n);
  // Sends `count` body bytes of `content` from `offset`, counting them for request `index`;
  // stops early (false) when `stopAt` (relative) is reached or the peer has gone.
  bool sendBody(int fd, const Content& content, std::int64_t offset, std::int64_t count, std::size_t index);
  void stallUntilReleased();

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, File> files_;
  std::vector<Rule> rules_;
  std::vector<Seen> seen_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int stallEpoch_ = 0;
  int etagGeneration_ = 1;
  std::atomic<std::int64_t> bytesSent_{0};
};

}  // namespace tavro::test
