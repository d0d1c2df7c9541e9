#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Storage/BackgroundFlush.h"
#include "Platform/Transfer/DownloadTask.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

// One HTTP request of a task on the transfer thread: its curl handle and options, the held
// body's descriptor, and the final response as its header fields arrive.
struct TransferRequest {
  // Why the transfer was stopped from inside: a write failed; a continuation was not answered
  // with the held bytes' continuation; the body target takes no body of this response (it lands
  // empty); the body passed its bound.
  enum class Abort { none, writeFailed, rejected, declined, tooLong };

  std::shared_ptr<DownloadTask> task;
  std::string url;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // The held body's descriptor, or the body target's once the response has been taken into it.
  int fd = -1;
  // Bytes that arrived and are not in the file yet: written in blocks, what is left at the end of
  // each pass of the transfer loop and before the request ends; dropped with the body. `held_`
  // and progress count what is written.
  std::vector<std::uint8_t> pending;
  // Writing into the body target: where its body started and where the next byte goes there,
  // the body's bound (-1: none), how far write-back has been started and up to where a flush
  // has been asked for. The flusher follows the body target's descriptor.
  bool placed = false;
  std::int64_t placedAt = 0;
  std::int64_t writeAt = 0;
  std::int64_t limit = -1;
  std::int64_t syncedTo = 0;
  std::int64_t flushAskedTo = 0;
  std::unique_ptr<BackgroundFlush> flusher;
  // Tests: flushes the body target instead of fdatasync (0 or an errno value).
  std::function<int(int fd)> flushForTesting;
  // Tests: a response was taken into the body target at this offset.
  std::function<void(std::int64_t)> placedForTesting;
  // Asks for the rest of a held body: only a 206 from `continueFrom` is taken.
  bool continuation = false;
  std::int64_t continueFrom = 0;
  // The response whose headers are arriving (every response of a redirect chain starts anew).
  int status = 0;
  std::map<std::string, std::string> headers;
  bool finalSeen = false;
  Abort abort = Abort::none;
  std::string abortDetail;
  char errorText[CURL_ERROR_SIZE] = {};

  // On the transfer thread: the final response was taken; bytes were written to the body.
  std::function<void()> responseTaken;
  std::function<void(std::int64_t)> bytesWritten;

  TransferRequest() = default;
  TransferRequest(const TransferRequest&) = delete;
  TransferRequest& operator=(const TransferRequest&) = delete;
  ~TransferRequest();

  // Makes the curl handle: a GET of `url` with `headers`, http(s) only, redirects followed, TLS
  // verified, no proxy for loopback, and the configuration's time-outs.
  void configure(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                 const TransferConfiguration& configuration);
  // Takes the final response at its first body byte (or at the end without one); false when a
  // continuation is not answered with the held bytes' continuation, or when the body target
  // does not take this response's body (`abort` says which).
  bool acceptFinal();
  // Writes from here on go into `file`, where a body started at `bodyStart` goes on after its
  // `held` bytes: opened without following a link, cut there (the file must reach it) and
  // positioned there. False with `abort` set otherwise (declined when the file is too short).
  bool openTarget(const std::filesystem::path& file, std::int64_t bodyStart, std::int64_t held, std::int64_t bound,
                  bool mayCreate);
  // The body is complete: waits for the body target's background flush and ends it. False with
  // `abort` set when a flush failed (the bytes may not be on storage).
  bool endFlushes();
  // Writes the bytes that arrived (reported through `bytesWritten` when `report`); false with
  // `abort` set when the write or a background flush failed, or when the request was stopped.
  bool writePending(bool report = true);
  // A background flush failed: the body's bytes go (see dropBody) and the transfer fails.
  void flushFailed(int error);
  // Cuts the body target back to where this body started.
  void dropBody();

  // What a failed curl result stands for, and whether the held bytes may be resumed from.
  struct Failure {
    int code;
    std::string description;
    bool resumable;
  };
  Failure failure(int curlCode) const;
  // Whether the last response seen sends the request to an address that is not http(s).
  bool redirectedOffHttp() const;

  static void ensureCurl();

  // curl's header callback: one header line of the response in `data` (the status line starts a
  // response anew), `user` the request. Public for the fuzz target.
  static size_t onHeader(char* data, size_t size, size_t count, void* user);

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* user);
};

}  // namespace tavro
