/*
 * Opens a speaker model on request and runs utterances through it. init() picks the model file,
 * opens a session and reads the optional frame count; embed() then computes features, shapes them
 * as one batch, runs the session and scales the output to unit length. Features can also be
 * computed with no model open. One mutex guards the session, the settings and the filter bank's
 * scratch buffers, and it is held for a whole inference, so even the state queries wait for a
 * running embed().
 */
#include "Assistant/Speech/Speaker/SpeakerEmbedder.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "Assistant/Inference/Utf8Text.h"
#include "Assistant/Speech/AsrClock.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// The first line of a small text file, trimmed; none when there is nothing.
std::optional<std::string> readTrimmed(const fs::path& file) {
  if (!AsrCommon::isFile(file)) return std::nullopt;
  std::optional<Bytes> data = readWholeFile(file, 64 * 1024);
  if (!data) return std::nullopt;
  std::string text = toText(*data);
  if (Utf8Text::repair(text) != text) return std::nullopt;  // not UTF-8 text
  // Without a newline, find gives npos and the whole text is taken.
  std::string line = Utf8Text::trimWhitespace(text.substr(0, text.find('\n')));
  if (line.empty()) return std::nullopt;
  return line;
}

// A file named by SPEAKER_MODEL must lie inside the models folder: no absolute path, no "..".
bool staysInside(const fs::path& name) {
  if (name.empty() || name.is_absolute()) return false;
  // Compares whole path components, so "a..b.onnx" passes while "sub/../x.onnx" does not.
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

SpeakerEmbedder& SpeakerEmbedder::shared() {
  // Never deleted, so its mutex is not destroyed at exit while a thread may still use it.
  static SpeakerEmbedder* embedder = new SpeakerEmbedder();  // used by worker threads until exit
  return *embedder;
}

std::unique_ptr<SpeakerEmbedder> SpeakerEmbedder::makeForTesting() {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<SpeakerEmbedder>(new SpeakerEmbedder());
}

bool SpeakerEmbedder::isReady() {
  std::lock_guard guard(lock_);
  return ready_;
}

std::optional<std::string> SpeakerEmbedder::failureReason() {
  std::lock_guard guard(lock_);
  return failure_;
}

std::int64_t SpeakerEmbedder::lastMs() {
  std::lock_guard guard(lock_);
  return lastMs_;
}

bool SpeakerEmbedder::init(const std::string& dirText) {
  std::lock_guard guard(lock_);
  // An open model is kept even when another folder is given; close() has to come first to switch.
  if (ready_) return true;
  modelDir_ = dirText;
  // The assistant asks on every utterance while no model is open: a model that failed to open is
  // tried again only after a back-off, so its lines are written once per back-off.
  const Instant now = Clock::shared().now();
  // failure_ still holds the reason of the last failed attempt.
  if (retryAt_ && now < *retryAt_) return false;
  const fs::path dir(dirText);
  fs::path model = dir / MODEL;
  if (auto name = readTrimmed(dir / "SPEAKER_MODEL")) {
    // An override that is unusable or names no file is passed over, and the default model is
    // tried.
    if (staysInside(*name) && AsrCommon::isFile(dir / *name)) {
      model = dir / *name;
      LinkLog::note(TAG, "speaker model override: " + model.filename().string());
    }
  }
  // A missing file starts no back-off, so a model installed later is found on the next call.
  if (!AsrCommon::isFile(model)) {
    failure_ = "speaker model not installed (" + model.string() + ")";
    return false;
  }
  OnnxSessionPtr session;
  try {
    session = Ort::session(model.string(), "speaker", 2);
  } catch (const std::exception& e) {
    failure_ = std::string("speaker model failed to open: ") + e.what();
    LinkLog::error(TAG, *failure_);
    // The current delay is used first, then doubled: 30, 60, 120, 240 and 480 seconds, then 600
    // from there on.
    retryAt_ = now + retryDelay_;
    retryDelay_ = std::min<Duration>(retryDelay_ * 2, RETRY_MOST);
    return false;
  }
  retryAt_.reset();
  retryDelay_ = RETRY_FIRST;
  inputName_ = session->inputNames().empty() ? "x" : session->inputNames().front();
  // Without a declared output name, embed() takes the first value of the result.
  outputName_ = session->outputNames().empty() ? std::nullopt : std::optional(session->outputNames().front());
  if (auto frames = readTrimmed(dir / "SPEAKER_FRAMES")) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(frames->data(), frames->data() + frames->size(), v);
    // The whole line must be a number: "300" is used, while "300 frames", "+300" and "0" leave
    // fixedFrames_ unchanged.
    if (ec == std::errc() && end == frames->data() + frames->size() && v > 0 && v <= MAX_FIXED_FRAMES) {
      fixedFrames_ = v;
    }
  }
  session_ = std::move(session);
  ready_ = true;
  failure_.reset();
  std::error_code ec;
  // The error_code overload does not throw; a failed size query only makes the log line say 0.
  auto bytes = fs::file_size(model, ec);
  const std::uintmax_t mib = ec ? 0 : bytes >> 20;
  LinkLog::note(TAG,
                "speaker model open: " + model.filename().string() + " (" + std::to_string(mib) + " MB, input \"" +
                    inputName_ + "\", " +
                    (fixedFrames_ < 1 ? std::string("any length") : std::to_string(fixedFrames_) + " fixed frames") +
                    ", backend cpu)");
  return true;
}

std::optional<std::vector<float>> SpeakerEmbedder::embed(std::span<const float> samples, std::int64_t count) {
  std::lock_guard guard(lock_);
  if (!session_ || !ready_) return std::nullopt;
  // 0.8 seconds is 12800 samples: 12799 give no embedding, 12800 give 80 frames.
  if (static_cast<float>(count) < MIN_SECONDS * static_cast<float>(KaldiFbank::SAMPLE_RATE)) return std::nullopt;
  const std::int64_t t0 = asrNowMs();
  // Records the elapsed time on every exit from here on, including failures. It is declared after
  // the guard and so destroyed before it, which means lastMs_ is written under the lock. The
  // earlier returns keep the previous time.
  struct Stamp {
    std::int64_t& into;
    std::int64_t t0;
    ~Stamp() { into = asrNowMs() - t0; }
  } stamp{lastMs_, t0};
  std::optional<std::vector<float>> feats = featuresLocked(samples, count);
  if (!feats) return std::nullopt;
  // Derived from the flat size, so it is right after any change of length: 24000 values are 300
  // frames.
  const auto frames = static_cast<std::int64_t>(feats->size() / KaldiFbank::NUM_BINS);
  try {
    OnnxTensor input = Ort::floats(*feats, {1, frames, KaldiFbank::NUM_BINS});
    OnnxValues result = Ort::run(*session_, {{inputName_, input}});
    OnnxTensor output;
    if (outputName_) {
      if (auto it = result.find(*outputName_); it != result.end()) output = it->second;
    }
    if (!output && !result.empty()) output = result.begin()->second;
    if (!output) return std::nullopt;
    // Gives none for an output of nearly zero length, which has no direction to compare.
    return normalised(Ort::toFloats(output));
  } catch (const std::exception& e) {
    LinkLog::warn(TAG, std::string("embedding failed: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<float>> SpeakerEmbedder::features(std::span<const float> samples, std::int64_t count) {
  std::lock_guard guard(lock_);
  return featuresLocked(samples, count);
}

// The caller must hold lock_: fbank_ has a single set of scratch buffers, and locking again here
// would deadlock embed() and features().
std::optional<std::vector<float>> SpeakerEmbedder::featuresLocked(std::span<const float> samples, std::int64_t count) {
  std::optional<KaldiFbank::Matrix> rows = fbank_.compute(samples, count);
  // Ten rows need 1520 samples. features() has no minimum duration of its own, so this is its
  // lower limit.
  if (!rows || rows->size() < 10) return std::nullopt;
  // Comes before the length change, so that rows repeated to fill the fixed length do not count
  // twice in the mean.
  KaldiFbank::subtractMean(*rows);
  if (fixedFrames_ > 0) *rows = toFixedLength(*rows, fixedFrames_);
  std::vector<float> flat;
  flat.reserve(rows->size() * KaldiFbank::NUM_BINS);
  for (const auto& row : *rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

// Repeats the rows from the start or cuts them off: 3 rows brought to 7 give 0 1 2 0 1 2 0, and 5
// brought to 3 give 0 1 2. Empty input is returned as it is, which also avoids a modulo by zero. n
// must not be negative.
KaldiFbank::Matrix SpeakerEmbedder::toFixedLength(const KaldiFbank::Matrix& rows, std::int64_t n) {
  if (rows.empty() || static_cast<std::int64_t>(rows.size()) == n) return rows;
  KaldiFbank::Matrix out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.push_back(rows[static_cast<std::size_t>(i) % rows.size()]);
  return out;
}

std::optional<std::vector<float>> SpeakerEmbedder::normalised(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  // Written as a negation so that a NaN norm is refused too. As an example, (3, 4) has norm 5 and
  // becomes (0.6, 0.8).
  if (!(norm > 1e-6)) return std::nullopt;
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(static_cast<double>(v[i]) / norm);
  return out;
}

float SpeakerEmbedder::cosine(const std::vector<float>* a, const std::vector<float>* b) {
  if (!a || !b || a->size() != b->size()) return -1.0f;
  float dot = 0.0f;
  for (std::size_t i = 0; i < a->size(); ++i) dot += (*a)[i] * (*b)[i];
  return dot;
}

// Waits for a running embed() to finish. A later init() can open a model again, subject to any
// back-off still pending.
void SpeakerEmbedder::close() {
  std::lock_guard guard(lock_);
  session_.reset();
  ready_ = false;
  failure_ = "closed";
}

}  // namespace tavro
