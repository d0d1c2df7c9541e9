#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Base/Bytes.h"

namespace tavro {

// One GET request of a download task. Only http and https addresses are fetched.
struct HttpRequest {
  std::string url;
  // Extra request headers in the order sent ("Range", ...).
  std::vector<std::pair<std::string, std::string>> headers;

  bool operator==(const HttpRequest&) const = default;
};

// The final response of a request (after redirects): its status and header fields, names as the
// server wrote them. A field the server sent twice holds both values joined by ", ".
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;

  // The field of exactly this name, or none.
  std::optional<std::string> header(const std::string& name) const;
  bool operator==(const HttpResponse&) const = default;
};

// Where a task writes the body of the response it accepts, instead of a held body in the store:
// straight into `file`, at an offset that the response decides. A 206 whose Content-Range starts
// at `rangeStart` (or that has none) goes at `rangeOffset` and may carry `rangeLimit` bytes; a 200
// goes at `wholeOffset` and may carry `wholeLimit` (a limit below 0: none). The file is cut to the
// offset before the first byte is written there; nothing before the offset is ever touched, and
// write-back of what is written starts every few MiB behind the write position. Any other
// response, or one whose offset lies past the file's end, writes nothing: its reading stops and it
// lands with an empty body, for the owner to judge by its status. A body that goes past its limit
// is cut off one read past it: the file is cut back to the offset and the task fails with
// `dataLengthExceedsMaximum`. The file is never followed when it is a link.
struct BodyTarget {
  std::filesystem::path file;
  std::int64_t rangeStart = 0;
  std::int64_t rangeOffset = 0;
  std::int64_t rangeLimit = -1;
  std::int64_t wholeOffset = 0;
  std::int64_t wholeLimit = -1;

  bool operator==(const BodyTarget&) const = default;
};

enum class TaskState { running, suspended, canceling, completed };

// The codes of transfer failures, in the numbering the phone's URL loading uses, so that callers
// written against it read them alike.
namespace TransferErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int tooManyRedirects = -1007;
inline constexpr int badServerResponse = -1011;
inline constexpr int dataLengthExceedsMaximum = -1103;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int cannotCreateFile = -3000;
inline constexpr int cannotWriteToFile = -3003;
// The server's answer to a resumed request does not continue the held bytes, or the resume data
// cannot be used.
inline constexpr int cannotResume = -3006;
}  // namespace TransferErrorCode

// How a task failed. `resumeData`, when present, starts a new task where this one stopped.
class TransferError : public std::exception {
 public:
  static constexpr const char* URL_DOMAIN = "URLErrorDomain";

  TransferError(int code, std::string description, std::optional<Bytes> resumeData = std::nullopt)
      : code_(code), description_(std::move(description)), resumeData_(std::move(resumeData)) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const std::optional<Bytes>& resumeData() const { return resumeData_; }
  const char* what() const noexcept override { return description_.c_str(); }

  static TransferError cancelledError(std::optional<Bytes> resumeData = std::nullopt) {
    return TransferError(TransferErrorCode::cancelled, "cancelled", std::move(resumeData));
  }

 private:
  std::string domain_ = URL_DOMAIN;
  int code_;
  std::string description_;
  std::optional<Bytes> resumeData_;
};

// The settings of one transfer session, fixed when it is made.
struct TransferConfiguration {
  // Names the session and its store; a session made again with the same identifier, in this
  // process or the next, takes over what the last one left.
  std::string identifier;
  // The request time-out: the longest wait for a connection, and the longest a transfer may
  // receive nothing before it fails with a time-out that keeps its resume data.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
  // The longest one request may take in all.
  std::chrono::milliseconds resourceTimeout = std::chrono::seconds(604800);
  // Kept for callers that set them; the Linux backend has no power or radio policy to apply.
  bool discretionary = false;
  bool allowsCellularAccess = true;
  bool sendsLaunchEvents = true;
  // Where the store lives; empty means "transfers/<identifier>" in the app's data folder.
  std::filesystem::path storeFolder;

  // Tests: called on the transfer thread once a landed body is recorded, before its events are
  // handed to the delegate queue (a test process ends itself here to leave them undelivered).
  std::function<void(std::uint64_t taskIdentifier)> afterLandingForTesting;
  // Tests: called on the transfer thread when a response is taken into the task's body target,
  // with its offset there, before its first byte is written.
  std::function<void(std::uint64_t taskIdentifier, std::int64_t offset)> placedForTesting;
  // Tests: flushes a body target behind its writer instead of fdatasync (0 or an errno value).
  std::function<int(int fd)> flushForTesting;
};

}  // namespace tavro
