/*
 * Turns task records and resume data into JSON bytes and back, and reads the response header
 * values that resuming depends on. Both formats nest the same state object, so a change to how
 * that state is written or read reaches both. Encoding writes what it is given without checks; the
 * checks sit in decoding, where a missing or mistyped required field makes the whole result none
 * instead of a partly filled one. The header helpers at the end work on plain strings and maps and
 * share nothing with the JSON side.
 */
#include "Platform/Transfer/TransferRecord.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Platform/Transfer/HttpUrl.h"

namespace tavro::TransferRecords {

using Json = nlohmann::json;

namespace {

constexpr const char* RESUME_KIND = "ulvotavro-transfer-resume";
constexpr int RESUME_VERSION = 1;

Json requestJson(const HttpRequest& r) {
  // An array of pairs, not an object, keeps the order of the request's fields and any repeated
  // name. Response headers come from a map with unique names, so responseJson can use an object.
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
  return {{"url", r.url}, {"headers", headers}};
}

std::optional<HttpRequest> requestFrom(const Json& j) {
  // The contains test has to come before the lookup: operator[] on a const Json with an absent key
  // is undefined behaviour, not an exception.
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) return std::nullopt;
  HttpRequest r;
  r.url = j["url"].get<std::string>();
  if (j.contains("headers")) {
    const Json& h = j["headers"];
    if (!h.is_array()) return std::nullopt;
    for (const Json& pair : h) {
      // One bad pair refuses the whole request, since dropping it would send a different request
      // from the one recorded. responseFrom is more lenient and skips header values that are not
      // strings.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
      r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return r;
}

Json responseJson(const HttpResponse& r) {
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  return {{"status", r.status}, {"headers", headers}};
}

std::optional<HttpResponse> responseFrom(const Json& j) {
  if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer()) return std::nullopt;
  HttpResponse r;
  r.status = j["status"].get<int>();
  if (j.contains("headers") && j["headers"].is_object()) {
    for (const auto& [name, value] : j["headers"].items()) {
      if (value.is_string()) r.headers[name] = value.get<std::string>();
    }
  }
  return r;
}

// None when the key is absent or holds a non-integer such as 5.0 or "5". The sign is not tested
// here; callers that need a count or an offset reject negatives themselves.
std::optional<std::int64_t> int64Of(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
  return j[key].get<std::int64_t>();
}

Json targetJson(const BodyTarget& t) {
  return {{"file", t.file.string()},    {"rangeStart", t.rangeStart},   {"rangeOffset", t.rangeOffset},
          {"rangeLimit", t.rangeLimit}, {"wholeOffset", t.wholeOffset}, {"wholeLimit", t.wholeLimit}};
}

std::optional<BodyTarget> targetFrom(const Json& j) {
  if (!j.is_object() || !j.contains("file") || !j["file"].is_string()) return std::nullopt;
  auto rangeStart = int64Of(j, "rangeStart"), rangeOffset = int64Of(j, "rangeOffset");
  auto rangeLimit = int64Of(j, "rangeLimit"), wholeOffset = int64Of(j, "wholeOffset");
  auto wholeLimit = int64Of(j, "wholeLimit");
  const std::string file = j["file"].get<std::string>();
  // The two limits may be negative, because a negative limit means no bound when the body is
  // received. The start and the offsets are file or asset positions, so they must be zero or more.
  if (file.empty() || !rangeStart || !rangeOffset || !rangeLimit || !wholeOffset || !wholeLimit || *rangeStart < 0 ||
      *rangeOffset < 0 || *wholeOffset < 0) {
    return std::nullopt;
  }
  return BodyTarget{file, *rangeStart, *rangeOffset, *rangeLimit, *wholeOffset, *wholeLimit};
}

Json stateJson(const TransferState& s) {
  Json j = {{"request", requestJson(s.request)},
            {"originStart", s.originStart},
            {"validator", s.validator},
            {"expected", s.expected}};
  // Absent optionals are written as null. stateFrom takes null and a missing key alike as absent,
  // but refuses the state when a value is there and does not decode.
  j["originEnd"] = s.originEnd ? Json(*s.originEnd) : Json(nullptr);
  j["response"] = s.response ? responseJson(*s.response) : Json(nullptr);
  j["target"] = s.target ? targetJson(*s.target) : Json(nullptr);
  j["placedAt"] = s.placedAt ? Json(*s.placedAt) : Json(nullptr);
  return j;
}

std::optional<TransferState> stateFrom(const Json& j) {
  if (!j.is_object() || !j.contains("request")) return std::nullopt;
  auto request = requestFrom(j["request"]);
  auto start = int64Of(j, "originStart");
  auto expected = int64Of(j, "expected");
  // No sign test for expected, since -1 stands for an unknown length.
  if (!request || !start || *start < 0 || !expected || !j.contains("validator") || !j["validator"].is_string()) {
    return std::nullopt;
  }
  TransferState s;
  s.request = std::move(*request);
  s.originStart = *start;
  s.expected = *expected;
  s.validator = j["validator"].get<std::string>();
  if (j.contains("originEnd") && !j["originEnd"].is_null()) {
    auto end = int64Of(j, "originEnd");
    if (!end) return std::nullopt;
    s.originEnd = end;
  }
  if (j.contains("response") && !j["response"].is_null()) {
    s.response = responseFrom(j["response"]);
    if (!s.response) return std::nullopt;
  }
  // Records and resume data written before body targets existed have neither key.
  if (j.contains("target") && !j["target"].is_null()) {
    s.target = targetFrom(j["target"]);
    if (!s.target) return std::nullopt;
  }
  if (j.contains("placedAt") && !j["placedAt"].is_null()) {
    s.placedAt = int64Of(j, "placedAt");
    // placedAt is an offset inside the target file, so it means nothing without a target. Zero is
    // valid: the body then begins at the start of that file.
    if (!s.placedAt || *s.placedAt < 0 || !s.target) return std::nullopt;
  }
  return s;
}

// Header fields and addresses come from servers and may hold bytes that are not UTF-8; they are
// stored with each ill-formed byte replaced by U+FFFD rather than refused.
Bytes dumped(const Json& j) {
  // The -1 gives compact output without line breaks. With the library's default error handler,
  // dump would throw on ill-formed UTF-8.
  return toBytes(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<Json> parseJson(const Bytes& bytes) {
  // The final false turns parse exceptions off; malformed or empty input gives a discarded value,
  // which the next line maps to none.
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// These names are stored on disk and decodeRecord compares against the same strings, so a new or
// renamed phase has to change in both places.
const char* phaseName(TaskRecord::Phase p) {
  switch (p) {
    case TaskRecord::Phase::running: return "running";
    case TaskRecord::Phase::landed: return "landed";
    case TaskRecord::Phase::failed: return "failed";
  }
  return "running";
}

}  // namespace

Bytes encode(const TaskRecord& record) {
  Json j = {{"id", record.id}, {"phase", phaseName(record.phase)}, {"state", stateJson(record.state)}};
  j["description"] = record.description ? Json(*record.description) : Json(nullptr);
  if (record.error) {
    const TransferError& e = *record.error;
    Json err = {{"code", e.code()}, {"description", e.description()}};
    // Resume data made by encodeResume is itself UTF-8 JSON text, so it can sit here as a quoted
    // string. The key is left out when the error carries none.
    if (e.resumeData()) err["resumeData"] = toText(*e.resumeData());
    j["error"] = err;
  }
  return dumped(j);
}

std::optional<TaskRecord> decodeRecord(const Bytes& bytes) {
  auto j = parseJson(bytes);
  // The parser marks non-negative integers as unsigned, so an id of -1 or 1.0 is refused.
  if (!j || !j->contains("id") || !(*j)["id"].is_number_unsigned() || !j->contains("phase") ||
      !(*j)["phase"].is_string() || !j->contains("state")) {
    return std::nullopt;
  }
  TaskRecord r;
  r.id = (*j)["id"].get<std::uint64_t>();
  const std::string phase = (*j)["phase"].get<std::string>();
  if (phase == "running") {
    r.phase = TaskRecord::Phase::running;
  } else if (phase == "landed") {
    r.phase = TaskRecord::Phase::landed;
  } else if (phase == "failed") {
    r.phase = TaskRecord::Phase::failed;
  } else {
    return std::nullopt;
  }
  auto state = stateFrom((*j)["state"]);
  if (!state) return std::nullopt;
  r.state = std::move(*state);
  if (j->contains("description") && (*j)["description"].is_string()) {
    r.description = (*j)["description"].get<std::string>();
  }
  if (j->contains("error") && (*j)["error"].is_object()) {
    const Json& e = (*j)["error"];
    if (!e.contains("code") || !e["code"].is_number_integer() || !e.contains("description") ||
        !e["description"].is_string()) {
      return std::nullopt;
    }
    std::optional<Bytes> resume;
    if (e.contains("resumeData") && e["resumeData"].is_string()) resume = toBytes(e["resumeData"].get<std::string>());
    r.error = TransferError(e["code"].get<int>(), e["description"].get<std::string>(), std::move(resume));
  }
  // A failed task exists to hand over its error, so a record without one is useless. This also
  // catches an "error" value that was not an object and was passed over above.
  if (r.phase == TaskRecord::Phase::failed && !r.error) return std::nullopt;
  return r;
}

Bytes encodeResume(const ResumeState& resume) {
  Json j = {{"kind", RESUME_KIND},
            {"version", RESUME_VERSION},
            {"state", stateJson(resume.state)},
            {"held", resume.held},
            {"body", resume.body}};
  return dumped(j);
}

std::optional<ResumeState> decodeResume(const Bytes& bytes) {
  auto j = parseJson(bytes);
  // Kind and version are compared without a type test because JSON values of unrelated types
  // simply compare unequal. Raising RESUME_VERSION makes resume data written before the change
  // undecodable.
  if (!j || !j->contains("kind") || (*j)["kind"] != RESUME_KIND || !j->contains("version") ||
      (*j)["version"] != RESUME_VERSION || !j->contains("state") || !j->contains("body") || !(*j)["body"].is_string()) {
    return std::nullopt;
  }
  auto state = stateFrom((*j)["state"]);
  auto held = int64Of(*j, "held");
  // A first response is required here, though a task record may lack one, because continuing a
  // body builds on that response. Zero held bytes are accepted.
  if (!state || !held || *held < 0 || !state->response || !HttpUrl::isHttp(state->request.url)) return std::nullopt;
  ResumeState r;
  r.state = std::move(*state);
  r.held = *held;
  r.body = (*j)["body"].get<std::string>();
  // Digits plus the suffix leave no room for a path separator, so the name cannot point outside
  // its directory: "42.body" passes, "../42.body" fails at its first dot.
  if (!isBodyName(r.body)) return std::nullopt;
  return r;
}

std::string bodyName(std::uint64_t id) {
  return std::to_string(id) + ".body";
}

bool isBodyName(const std::string& name) {
  const std::string suffix = ".body";
  // The length test comes first because the subtraction after it would wrap for a shorter name. It
  // also refuses a bare ".body", which has no id.
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  for (std::size_t i = 0; i + suffix.size() < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::optional<ContentRange> parseContentRange(const std::string& value) {
  // "bytes a-b/c" or "bytes */c" with any case of "bytes" and spaces around the parts.
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  // Reads digits at i and moves i past them. On failure, including a number too large for 64 bits,
  // i stays where it was.
  auto number = [&]() -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data() + i, value.data() + value.size(), v);
    if (ec != std::errc() || end == value.data() + i) return std::nullopt;
    i = static_cast<std::size_t>(end - value.data());
    return v;
  };
  skipSpace();
  if (value.size() < i + 5) return std::nullopt;
  std::string unit = value.substr(i, 5);
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return std::nullopt;
  i += 5;
  skipSpace();
  auto total = [&]() -> std::optional<std::int64_t> {
    skipSpace();
    if (i >= value.size() || value[i] != '/') return std::nullopt;
    ++i;
    skipSpace();
    if (i < value.size() && value[i] == '-') return std::nullopt;
    return number();
  };
  ContentRange r;
  if (i < value.size() && value[i] == '*') {
    ++i;
    r.total = total();
    if (!r.total) return std::nullopt;
    return r;
  }
  if (i < value.size() && value[i] == '-') return std::nullopt;  // from_chars would take a sign
  // For "bytes 100-199/1000", this reads 100 and stops at "-", the next step reads 199 and stops
  // at "/", and total() reads 1000. With "bytes 100-/1000" the end stays empty and the total is
  // still read.
  r.start = number();
  if (!r.start) return std::nullopt;
  if (i < value.size() && value[i] == '-') {
    ++i;
    if (i < value.size() && value[i] != '-') r.end = number();
  }
  r.total = total();
  return r;
}

std::optional<std::string> headerField(const std::map<std::string, std::string>& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    // The sizes must match before std::equal runs, since it walks name for as long as k lasts. The
    // map's own lookup is case-sensitive, hence the scan; if two keys differ only in case, the
    // first in map order wins.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

std::string ifRangeValidator(const std::map<std::string, std::string>& headers) {
  const std::string etag = headerField(headers, "ETag").value_or("");
  // rfind with position 0 tests just the start of the string. The tag is returned with its quotes,
  // as sent: "5" in quotes is used, while W/"5" falls through to Last-Modified.
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return headerField(headers, "Last-Modified").value_or("");
}

}  // namespace tavro::TransferRecords
