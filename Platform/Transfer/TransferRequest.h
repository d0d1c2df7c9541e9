#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Transfer/DownloadTask.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

// One HTTP request of a task on the transfer thread: its curl handle and options, the held
// body's descriptor, and the final response as its header fields arrive.
struct TransferRequest {
  enum class Abort { none, writeFailed, rejected };

  std::shared_ptr<DownloadTask> task;
  std::string url;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  int fd = -1;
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
  // continuation is not answered with the held bytes' continuation.
  bool acceptFinal();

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

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
};

}  // namespace tavro
