// The job a transfer carries in its description, and the resume files of interrupted transfers.
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "Platform/Storage/Files.h"
#include "Platform/Transfer/DownloadTask.h"
#include "Platform/Transfer/TransferRecord.h"

namespace tavro {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Limit of 1 MiB (1,048,576 bytes) that loadResume hands to the file reader.
constexpr std::size_t MAX_RESUME_BYTES = 1 << 20;

// Gives no value when the key is absent or holds anything but a JSON integer, so 5.0 and "5" are
// both refused. The library keeps large positive integers as unsigned: 9223372036854775808 would
// turn negative when converted, so it is refused first.
std::optional<std::int64_t> int64At(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// Letters of every script pass, and so does any character with a numeric type, such as a digit or
// ½.
bool keeps(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

// rangeEnd, ranged and resumed are left out, so jobs that differ only in those share one resume
// file.
std::string ModelSession::Job::key() const {
  return dest + "|" + asset + "|" + std::to_string(at) + "|" + std::to_string(skip);
}

// The suffix is added to the whole name instead of replacing the extension: "a/m.onnx" becomes
// "a/m.onnx.part". The models card looks for part files under the same name.
fs::path ModelSession::Job::partURL() const {
  return fs::path((PhoneModels::dir() / dest).string() + ".part");
}

// The field names and JSON types here must match what job() reads back, since job() refuses a
// description that lacks one of them.
std::string ModelSession::describe(const Job& job) {
  Json j = {{"dest", job.dest},         {"asset", job.asset},   {"at", job.at},          {"skip", job.skip},
            {"rangeEnd", job.rangeEnd}, {"ranged", job.ranged}, {"resumed", job.resumed}};
  try {
    return j.dump();
  } catch (const Json::exception&) {
    return "";  // text that is not UTF-8
  }
}

std::optional<ModelSession::Job> ModelSession::job(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  // The last argument turns parse exceptions off; malformed text gives a discarded value instead.
  Json j = Json::parse(*description, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto dest = text("dest");
  auto asset = text("asset");
  auto at = int64At(j, "at");
  auto skip = int64At(j, "skip");
  auto rangeEnd = int64At(j, "rangeEnd");
  auto ranged = flag("ranged");
  auto resumed = flag("resumed");
  // These tests ask whether each field was present, not what it holds, so a skip of 0 or a ranged
  // of false is accepted.
  if (!dest || !asset || !at || !skip || !rangeEnd || !ranged || !resumed) return std::nullopt;
  // A stored description is outside input: its destination must not lead out of the models folder.
  if (!PhoneModels::isSafeDest(*dest)) return std::nullopt;
  return Job{*dest, *asset, *at, *skip, *rangeEnd, *ranged, *resumed};
}

std::optional<ModelSession::Job> ModelSession::job(const DownloadTask& task) {
  return job(task.taskDescription());
}

fs::path ModelSession::resumeDir() {
  // The folder lies beside the models folder, not in it, so the clean-up that walks the models
  // folder does not meet these files.
  fs::path folder = PhoneModels::dir().parent_path() / "ai_resume";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

// Turns text into one file-name piece by judging each user-perceived character by its first code
// point. A letter with combining marks stays whole, while a multi-code-point emoji becomes a
// single "_". Since "/" and "|" also become "_", the result cannot name a subfolder.
std::string ModelSession::sanitize(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string out;
  if (U_FAILURE(status)) return out;
  it->setText(u);
  // Boundaries are UTF-16 offsets into u. For empty text the first next() already returns DONE, so
  // the result is empty.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString cluster(u, start, end - start);
    if (keeps(cluster.char32At(0)) || cluster == u"." || cluster == u"-") {
      cluster.toUTF8String(out);
    } else {
      out += '_';
    }
  }
  return out;
}

// Splits the key at "|" before sanitizing, because sanitize would turn the bar into a plain "_".
// The key "a/b.bin|x|0|5" becomes "a_b.bin__x__0__5.resume".
std::string ModelSession::resumeName(const std::string& key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = key.find('|', start);
    out += sanitize(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    out += "__";
    start = bar + 1;
  }
  return out + ".resume";
}

void ModelSession::saveResume(const std::string& key, const Bytes& data) {
  writeFileAtomically(resumeDir() / resumeName(key), data, 0600);
}

std::optional<Bytes> ModelSession::loadResume(const std::string& key) {
  return readWholeFile(resumeDir() / resumeName(key), MAX_RESUME_BYTES);
}

void ModelSession::removeResume(const std::string& key) {
  std::error_code ec;
  // The error-code overload does not throw, and a file that is already gone is no error.
  fs::remove(resumeDir() / resumeName(key), ec);
}

namespace {

// The name leaves skip out, so the chunks of a piece starting at the same offset share one
// validator. It begins with the sanitized destination and "__", which dropResume relies on.
fs::path validatorPath(const ModelSession::Job& job) {
  return ModelSession::resumeDir() / (ModelSession::sanitize(job.dest) + "__" + ModelSession::sanitize(job.asset) +
                                      "__" + std::to_string(job.at) + ".validator");
}

// Text that may go into a header field as it is: printable ASCII, one line, not too long.
bool isHeaderValue(const std::string& text) {
  if (text.empty() || text.size() > 1024) return false;
  for (char c : text) {
    // Where char is signed, bytes above 0x7F are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ModelSession::loadValidator(const Job& job) {
  auto bytes = readWholeFile(validatorPath(job), 2048);
  if (!bytes) return std::nullopt;
  std::string text = toText(*bytes);
  // The file is outside input: it goes into a request header only when it cannot change it.
  if (!isHeaderValue(text)) return std::nullopt;
  return text;
}

void ModelSession::noteVersion(const Job& job, const DownloadTask& task) {
  {
    std::lock_guard lock(lock_);
    // Only the first call for a task identifier goes on, and it uses up the task's turn even if no
    // response is there yet. The lock covers just this set; the file work below runs without it.
    if (!versioned_.insert(task.taskIdentifier()).second) return;
  }
  auto placed = task.placement();
  auto response = task.response();
  // Only an answer that brought the piece's first byte says which version the part file holds;
  // a later chunk's answer was taken under If-Range, or continues bytes of unknown version.
  if (!placed || placed->offset != job.at || !response) return;
  const std::string validator = TransferRecords::ifRangeValidator(response->headers);
  if (isHeaderValue(validator)) {
    writeFileAtomically(validatorPath(job), toBytes(validator), 0600);
  } else {
    std::error_code ec;
    // An answer without a usable validator removes the older file, which would otherwise be paired
    // with bytes of another version.
    fs::remove(validatorPath(job), ec);
  }
}

void ModelSession::dropResume(const std::string& dest) {
  // Resume and validator names both start with this prefix, so one pass removes both kinds for the
  // destination.
  const std::string prefix = sanitize(dest) + "__";
  const fs::path folder = resumeDir();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      // A separate error code keeps one failed removal from ending the loop, which stops when ec
      // is set.
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

}  // namespace tavro
