// Outside input of the downloads: the manifest and base_url.txt, the transfer layer's task records
// and resume data (files a crash may leave half-written), a server's status line and header
// fields with the Content-Range value in them, the job a transfer carries in its description,
// the resume files, and the persisted queue. Every input is read as each of them. Where a writer
// exists, what it writes reads back as the same value; what is accepted keeps its bounds: safe
// destinations, positions that are not negative, resume files that stay in their folder.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "Assistant/Models/ModelDownloadService.h"
#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "Base/Utf8.h"
#include "FuzzSupport.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/System/SystemLog.h"
#include "Platform/Transfer/HttpUrl.h"
#include "Platform/Transfer/TransferRecord.h"
#include "Platform/Transfer/TransferRequest.h"
#include "ServiceProbe.h"

namespace {

using namespace tavro;
using fuzz::check;
using Json = nlohmann::json;
namespace fs = std::filesystem;

bool sameRecord(const TaskRecord& a, const TaskRecord& b) {
  if (a.id != b.id || a.phase != b.phase || a.description != b.description || !(a.state == b.state)) return false;
  if (a.error.has_value() != b.error.has_value()) return false;
  return !a.error || (a.error->code() == b.error->code() && a.error->description() == b.error->description() &&
                      a.error->resumeData() == b.error->resumeData());
}

void records(const Bytes& bytes) {
  if (const auto record = TransferRecords::decodeRecord(bytes)) {
    check(record->phase != TaskRecord::Phase::failed || record->error, "a failed task carries its failure");
    check(record->state.originStart >= 0, "a body starts inside its asset");
    const auto again = TransferRecords::decodeRecord(TransferRecords::encode(*record));
    check(again && sameRecord(*again, *record), "a task record reads back as written");
  }
  if (const auto resume = TransferRecords::decodeResume(bytes)) {
    check(resume->held >= 0 && TransferRecords::isBodyName(resume->body), "resume data names a held body of the store");
    check(resume->state.response && HttpUrl::isHttp(resume->state.request.url), "resume data continues an http(s) GET");
    const auto again = TransferRecords::decodeResume(TransferRecords::encodeResume(*resume));
    check(again && again->state == resume->state && again->held == resume->held && again->body == resume->body,
          "resume data reads back as written");
  }
}

void contentRange(const std::string& value) {
  const auto range = TransferRecords::parseContentRange(value);
  if (range) check(range->start >= 0 && (!range->end || *range->end >= 0), "a range has no negative position");
  const auto start = ModelFetch::contentRangeStart(value);
  if (start) check(*start >= 0, "a range starts at a position");
  if (range && start) check(range->start == *start, "both readers agree on where a range starts");
}

// The input as the header lines of a response: each line as curl hands it over, "\r\n" kept.
void headers(std::string_view text) {
  TransferRequest request;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string line(text.substr(at, end - at));
    check(TransferRequest::onHeader(line.data(), 1, line.size(), &request) == line.size(), "every line is taken");
    at = end;
  }
  // The final response as a task's record keeps it, even with fields that are not UTF-8.
  TaskRecord record;
  record.id = 7;
  record.state.request.url = "https://example.invalid/a";
  record.state.response = HttpResponse{request.status, request.headers};
  const auto again = TransferRecords::decodeRecord(TransferRecords::encode(record));
  check(again.has_value(), "a record with the server's fields reads back");
  bool utf8 = true;
  for (const auto& [name, value] : request.headers) utf8 = utf8 && Utf8::isValid(name) && Utf8::isValid(value);
  if (utf8) check(sameRecord(*again, record), "fields that are UTF-8 read back as they came");
  for (const auto& [name, value] : request.headers) contentRange(value);
}

void job(const std::string& description) {
  const auto job = ModelSession::job(description);
  if (!job) return;
  check(PhoneModels::isSafeDest(job->dest), "a job's destination stays inside the models folder");
  const std::string text = ModelSession::describe(*job);
  check(!text.empty() && ModelSession::job(text) == job, "a job reads back from its description");
}

void resume(std::span<const std::uint8_t> data) {
  const std::string key(fuzz::text(data.first(std::min<std::size_t>(data.size(), 64))));
  const std::string name = ModelSession::resumeName(key);
  check(name.find('/') == std::string::npos && name != "." && name != "..", "a resume file stays in its folder");
  const Bytes bytes(data.begin(), data.end());
  ModelSession::saveResume(key, bytes);
  check(ModelSession::loadResume(key) == bytes, "resume data reads back as saved");
  ModelSession::removeResume(key);
}

void manifest(const Bytes& bytes) {
  Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  const std::optional<Json> given = json.is_discarded() ? std::nullopt : std::optional<Json>(json);
  const PhoneModels::Manifest m = PhoneModels::parseManifest(given);
  const std::size_t listed = given && given->is_object() && given->contains("files") && (*given)["files"].is_array()
                                 ? (*given)["files"].size()
                                 : 0;
  check(m.items.size() <= listed, "no more items than the manifest lists");
  for (const auto& item : m.items) check(PhoneModels::isSafeDest(item.dest), "every item's destination is safe");

  // base_url.txt holds the same bytes; the manifest file too.
  const std::string base = PhoneModels::baseUrl();
  const bool fromManifest = given && given->is_object() && given->contains("base_url") &&
                            (*given)["base_url"].is_string() && (*given)["base_url"] == base;
  check(base == PhoneModels::defaultBase() || fromManifest || (HttpUrl::isHttp(base) && base.back() == '/'),
        "the base address is the manifest's, the built-in one or an http(s) address from base_url.txt");
}

void queue(const std::string& text) {
  UserDefaults::standard().set(ModelDownloadService::queueKey, text);
  const auto jobs = ModelDownloadService::loadQueue();
  ModelDownloadServiceProbe::saveQueue(jobs);
  check(ModelDownloadService::loadQueue() == jobs, "the queue reads back as saved");
  // A list stored as JSON itself reads too.
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    UserDefaults::standard().set(ModelDownloadService::queueKey, json);
    (void)ModelDownloadService::loadQueue();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    SystemLog::setSinkForTesting([](auto&&...) {});
    AppPaths::overrideRoot(fuzz::scratch() / "home");
    UserDefaults::resetSharedForTesting();
    PhoneModels::rootOverride = fuzz::scratch() / "models";
    PhoneModels::manifestOverride = fuzz::scratch() / "manifest.json";
    fs::create_directories(*PhoneModels::rootOverride);
    return true;
  }();
  (void)once;
  const std::span<const std::uint8_t> in(data, size);
  const Bytes bytes(in.begin(), in.end());
  const std::string text(fuzz::text(in));
  fuzz::writeScratch("manifest.json", in);
  fuzz::writeScratch("models/base_url.txt", in);

  records(bytes);
  headers(text);
  contentRange(text);
  job(text);
  resume(in);
  manifest(bytes);
  queue(text);
  return 0;
}
