#include "Platform/Transfer/TransferRequest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "Platform/Storage/Files.h"
#include "Platform/Transfer/HttpUrl.h"
#include "Platform/Transfer/TransferRecord.h"

namespace tavro {

namespace {

constexpr long RECEIVE_BUFFER = 512 * 1024;
// Write-back of a body written into its target starts in steps of this many bytes behind the
// write position, so that the flush at its end finds little left.
constexpr std::int64_t WRITE_BACK_STEP = 8 << 20;
// Started write-back still waits in the drive's cache until a flush; a flush of what is written
// runs behind the writer at this step, so that the owner's flush at the end has little to wait for.
constexpr std::int64_t FLUSH_STEP = 32 << 20;
// Bytes go to the file in blocks of this size: curl hands over 16 KiB at a time, and a write of
// each cost the transfer thread a system call and the file system's work for every one of them.
constexpr std::size_t WRITE_BLOCK = 1 << 20;
constexpr long MAX_REDIRECTS = 20;
// Loopback never goes through a proxy, whatever the environment says.
constexpr const char* NO_PROXY = "localhost,127.0.0.0/8,::1";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

}  // namespace

size_t TransferRequest::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TransferRequest*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    std::size_t sp = line.find(' ');
    t->status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return n;  // the blank line that ends a response's headers
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  auto [it, added] = t->headers.emplace(name, value);
  if (!added) it->second += ", " + value;
  return n;
}

size_t TransferRequest::onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TransferRequest*>(user);
  const size_t n = size * count;
  if (!t->finalSeen) {
    if (!t->acceptFinal()) return 0;
    if (t->responseTaken) t->responseTaken();
  }
  const auto received = t->task->held_.load() + static_cast<std::int64_t>(t->pending.size());
  if (t->placed && t->limit >= 0 && received + static_cast<std::int64_t>(n) > t->limit) {
    // One read past the bound: none of this body stays.
    t->abort = Abort::tooLong;
    t->abortDetail = "more than " + std::to_string(t->limit) + " bytes";
    t->dropBody();
    return 0;
  }
  t->pending.insert(t->pending.end(), data, data + n);
  if (t->pending.size() >= WRITE_BLOCK && !t->writePending()) return 0;
  return n;
}

bool TransferRequest::writePending(bool report) {
  if (pending.empty() || abort != Abort::none) return abort == Abort::none;
  const auto n = static_cast<std::int64_t>(pending.size());
  const bool written = writeAll(fd, pending.data(), pending.size());
  pending.clear();
  if (!written) {
    abort = Abort::writeFailed;
    abortDetail = std::strerror(errno);
    return false;
  }
  if (flusher && flusher->error() != 0) {
    flushFailed(flusher->error());
    return false;
  }
  task->held_ += n;
  if (placed) {
    writeAt += n;
    if (writeAt - syncedTo >= WRITE_BACK_STEP) {
      // Only starts the write-back; a failure shows at the background flush behind it.
      (void)::sync_file_range(fd, syncedTo, writeAt - syncedTo, SYNC_FILE_RANGE_WRITE);
      syncedTo = writeAt;
    }
    if (writeAt - flushAskedTo >= FLUSH_STEP) {
      flusher->request();
      flushAskedTo = writeAt;
    }
  }
  if (report && bytesWritten) bytesWritten(n);
  return true;
}

bool TransferRequest::openTarget(const std::filesystem::path& file, std::int64_t bodyStart, std::int64_t held,
                                 std::int64_t bound, bool mayCreate) {
  const std::int64_t offset = bodyStart + held;
  int out = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (mayCreate ? O_CREAT : 0), 0600);
  struct stat st {};
  auto failed = [&](const std::string& why) {
    if (out >= 0) ::close(out);
    abort = Abort::writeFailed;
    abortDetail = file.string() + ": " + why;
    return false;
  };
  if (out < 0) return failed(std::strerror(errno));
  if (::fstat(out, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  if (st.st_size < offset) {
    // Bytes before the offset would be missing.
    ::close(out);
    abort = Abort::declined;
    return false;
  }
  if (::ftruncate(out, offset) != 0 || ::lseek(out, offset, SEEK_SET) != offset) return failed(std::strerror(errno));
  if (flusher) flusher->finish();
  if (fd >= 0) ::close(fd);  // the held body stays empty
  fd = out;
  flusher = std::make_unique<BackgroundFlush>(fd, flushForTesting);
  placed = true;
  placedAt = bodyStart;
  writeAt = syncedTo = flushAskedTo = offset;
  limit = bound;
  return true;
}

bool TransferRequest::endFlushes() {
  if (!flusher) return true;
  const int error = flusher->finish();
  if (error == 0) return true;
  flushFailed(error);
  return false;
}

void TransferRequest::flushFailed(int error) {
  // Which bytes the failed write-back lost is not known, and the cache may read them back as if
  // stored: none of this body stays, so that the next request asks for all of it again.
  abort = Abort::writeFailed;
  abortDetail = std::strerror(error);
  dropBody();
}

void TransferRequest::dropBody() {
  pending.clear();
  (void)::ftruncate(fd, placedAt);
  task->held_ = 0;
}

TransferRequest::~TransferRequest() {
  // Cancelled or ended with its session: what arrived is kept, as the file says how far it got.
  if (fd >= 0) writePending(false);
  flusher.reset();  // before its descriptor closes
  if (easy) curl_easy_cleanup(easy);
  if (headerList) curl_slist_free_all(headerList);
  if (fd >= 0) ::close(fd);
}

void TransferRequest::ensureCurl() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ready;
}

void TransferRequest::configure(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                const TransferConfiguration& configuration) {
  this->url = url;
  easy = curl_easy_init();
  for (const auto& [name, value] : headers) headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
  const long idleSeconds = std::max<long>(1, static_cast<long>((configuration.requestTimeout.count() + 999) / 1000));
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, NO_PROXY);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(configuration.requestTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(configuration.resourceTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
}

bool TransferRequest::acceptFinal() {
  finalSeen = true;
  HttpResponse response{status, headers};
  auto contentRange = TransferRecords::headerField(headers, "Content-Range");
  std::optional<TransferRecords::ContentRange> range;
  if (contentRange) range = TransferRecords::parseContentRange(*contentRange);
  std::optional<std::int64_t> first;
  if (range) first = range->start;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<BodyTarget> target;
  {
    std::lock_guard lock(task->mutex_);
    TransferState& st = task->transfer_;
    if (continuation) {
      if (status != 206 || first != continueFrom) {
        abort = Abort::rejected;
        abortDetail = "the server did not continue the held bytes (HTTP " + std::to_string(status) +
                      (contentRange ? ", Content-Range " + *contentRange : std::string()) + ", wanted from byte " +
                      std::to_string(continueFrom) + ")";
        return false;
      }
      if (st.expected < 0 && length >= 0) st.expected = task->held_.load() + length;
      return true;
    }
    st.response = response;
    st.validator.clear();
    st.originStart = 0;
    st.originEnd.reset();
    st.placedAt.reset();
    if (status == 206 && first) {
      st.originStart = *first;
      st.originEnd = range->end;
    }
    if (status == 200 || (status == 206 && first)) st.validator = TransferRecords::ifRangeValidator(headers);
    st.expected = length >= 0 ? static_cast<std::int64_t>(length) : -1;
    target = st.target;
  }
  if (!target) return true;
  // A 206 from the asked start (or one that does not say where it starts), or a 200 with the
  // whole asset; any other answer's body is not the owner's.
  std::int64_t offset = 0, bound = -1;
  if (status == 206 && (!first || *first == target->rangeStart)) {
    offset = target->rangeOffset;
    bound = target->rangeLimit;
  } else if (status == 200) {
    offset = target->wholeOffset;
    bound = target->wholeLimit;
  } else {
    abort = Abort::declined;
    return false;
  }
  if (!openTarget(target->file, offset, 0, bound, true)) return false;
  {
    std::lock_guard lock(task->mutex_);
    task->transfer_.placedAt = offset;
  }
  if (placedForTesting) placedForTesting(offset);
  return true;
}

bool TransferRequest::redirectedOffHttp() const {
  if (status < 300 || status > 399) return false;
  auto location = TransferRecords::headerField(headers, "Location");
  if (!location) return false;
  const std::size_t colon = location->find("://");
  if (colon == std::string::npos) return false;  // a path on the same server
  const std::string scheme = lower(location->substr(0, colon));
  return scheme != "http" && scheme != "https";
}

TransferRequest::Failure TransferRequest::failure(int curlCode) const {
  const auto code = static_cast<CURLcode>(curlCode);
  const std::string detail = !abortDetail.empty() ? abortDetail
                             : errorText[0]       ? std::string(errorText)
                                                  : std::string(curl_easy_strerror(code));
  auto make = [&](int errorCode, const char* text, bool resumable) {
    return Failure{errorCode, std::string(text) + ": " + detail, resumable};
  };
  if (abort == Abort::writeFailed)
    return make(TransferErrorCode::cannotWriteToFile, "could not write the download", false);
  if (abort == Abort::rejected)
    return make(TransferErrorCode::cannotResume, "the download could not be resumed", false);
  if (abort == Abort::tooLong)
    return make(TransferErrorCode::dataLengthExceedsMaximum, "the response is longer than asked for", false);
  // What the network did leaves the held bytes usable; what the address or the server's identity
  // is does not change by trying again.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return make(TransferErrorCode::timedOut, "the request timed out", true);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make(TransferErrorCode::cannotFindHost, "the server could not be found", true);
    case CURLE_COULDNT_CONNECT:
      return make(TransferErrorCode::cannotConnectToHost, "could not connect to the server", true);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return make(TransferErrorCode::networkConnectionLost, "the network connection was lost", true);
    case CURLE_TOO_MANY_REDIRECTS: return make(TransferErrorCode::tooManyRedirects, "too many redirects", false);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl says the same of an answer that is not HTTP at all ("Received HTTP/0.9 when not
      // allowed"), such as bytes a server left on a kept-alive connection after the last body.
      if (HttpUrl::isHttp(url) && !redirectedOffHttp()) {
        return make(TransferErrorCode::badServerResponse, "the server's response was not understood", false);
      }
      return make(TransferErrorCode::unsupportedURL, "unsupported address", false);
    case CURLE_URL_MALFORMAT: return make(TransferErrorCode::badURL, "bad address", false);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return make(TransferErrorCode::secureConnectionFailed, "a secure connection could not be made", false);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return make(TransferErrorCode::badServerResponse, "the server's response was not understood", false);
    default: return make(TransferErrorCode::unknown, "the transfer failed", false);
  }
}

}  // namespace tavro
