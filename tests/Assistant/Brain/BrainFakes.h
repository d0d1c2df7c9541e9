#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Assistant/Brain/LanguageModel.h"
#include "Assistant/Brain/SpeakerModel.h"
#include "Assistant/Speech/AsrRouter.h"
#include "Assistant/Speech/Transcriber.h"
#include "Link/Wire.h"
#include "Platform/Dispatch/Clock.h"

namespace tavro::test {

using namespace std::chrono_literals;

// A gate a scripted engine waits at while a test holds it shut; opening lets every waiter on.
class Gate {
 public:
  void shut() {
    std::lock_guard g(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard g(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Called by the engine; counts who waits so a test can tell the engine reached it.
  void pass() {
    std::unique_lock g(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  int arrived() {
    std::lock_guard g(m_);
    return arrived_;
  }
  bool waitArrived(int n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// A recogniser that answers from a script: the text for the length of audio it is given, after
// a set time on the shared clock, in a set language; it can fail on demand.
class ScriptedRecogniser final : public Transcriber {
 public:
  // The text of the last entry whose seconds the audio reaches; none below the first.
  void byLength(std::vector<std::pair<double, std::string>> script) {
    std::lock_guard g(m_);
    script_ = std::move(script);
  }
  void say(const std::string& text) { byLength({{0.0, text}}); }
  // Texts handed out one per transcription, in order (then the length script again).
  void sayInTurn(std::vector<std::string> texts) {
    std::lock_guard g(m_);
    turns_.assign(texts.begin(), texts.end());
  }
  void setPartials(bool affordable) {
    std::lock_guard g(m_);
    partials_ = affordable;
  }
  void setLanguage(std::optional<std::string> lang) {
    std::lock_guard g(m_);
    language_ = std::move(lang);
  }
  void setDelay(Duration d) {
    std::lock_guard g(m_);
    delay_ = d;
  }
  void failNext(std::string what) {
    std::lock_guard g(m_);
    failure_ = std::move(what);
  }
  Gate& gate() { return gate_; }
  // The sample counts of every transcription so far.
  std::vector<std::int64_t> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }

  std::optional<std::string> transcribe(std::span<const float>, std::int64_t count) override {
    Duration delay;
    {
      std::lock_guard g(m_);
      calls_.push_back(count);
      delay = delay_;
    }
    gate_.pass();
    if (delay > Duration::zero()) Clock::shared().sleepFor(delay);
    std::lock_guard g(m_);
    if (failure_) throw std::runtime_error(*std::exchange(failure_, std::nullopt));
    if (!turns_.empty()) {
      std::string next = turns_.front();
      turns_.pop_front();
      return next;
    }
    std::optional<std::string> text;
    for (const auto& [seconds, line] : script_) {
      if (static_cast<double>(count) >= seconds * 16000.0) text = line;
    }
    return text;
  }
  bool partialsAffordable() override {
    std::lock_guard g(m_);
    return partials_;
  }
  std::int64_t lastEncodeMs() override { return 0; }
  std::int64_t lastDecodeMs() override { return 0; }
  std::optional<std::string> lastLanguage() override {
    std::lock_guard g(m_);
    return language_;
  }
  void close() override {}

 private:
  mutable std::mutex m_;
  std::vector<std::pair<double, std::string>> script_;
  std::deque<std::string> turns_;
  bool partials_ = true;
  std::optional<std::string> language_;
  Duration delay_ = Duration::zero();
  std::optional<std::string> failure_;
  std::vector<std::int64_t> calls_;
  Gate gate_;
};

// Model packs for some languages, all served by one scripted recogniser.
class ScriptedPacks final : public AsrRouter::Provider {
 public:
  ScriptedPacks(std::shared_ptr<ScriptedRecogniser> asr, std::set<std::string> langs)
      : asr_(std::move(asr)), langs_(std::move(langs)) {}
  bool has(const std::string& lang) override {
    std::lock_guard g(m_);
    return langs_.count(lang) > 0;
  }
  std::shared_ptr<Transcriber> open(const std::string& lang) override {
    gate_.pass();  // inside the router's lock: a test opens it from another thread
    std::lock_guard g(m_);
    opened_.push_back(lang);
    return langs_.count(lang) ? asr_ : nullptr;
  }
  std::vector<std::string> languages() override {
    std::lock_guard g(m_);
    return {langs_.begin(), langs_.end()};
  }
  void release() override {}
  std::vector<std::string> opened() const {
    std::lock_guard g(m_);
    return opened_;
  }
  Gate& gate() { return gate_; }

 private:
  mutable std::mutex m_;
  Gate gate_;
  std::shared_ptr<ScriptedRecogniser> asr_;
  std::set<std::string> langs_;
  std::vector<std::string> opened_;
};

// A language model that streams given pieces, stops when aborted, and can be held mid-answer.
class ScriptedModel final : public LanguageModel {
 public:
  struct Call {
    std::optional<std::string> system;
    std::string user;
    std::vector<std::string> history;
  };

  // The pieces of the next answers, one list per answer; the last one repeats.
  void answers(std::vector<std::vector<std::string>> pieces) {
    std::lock_guard g(m_);
    answers_.assign(pieces.begin(), pieces.end());
    failing_ = false;
  }
  // From now on every answer is the engine's failure: `text` streamed, and no answer reported.
  void fails(const std::string& text) {
    std::lock_guard g(m_);
    answers_.assign({{text}});
    failing_ = true;
  }
  void setLoads(bool loads) {
    std::lock_guard g(m_);
    loads_ = loads;
  }
  void setReady(bool ready) {
    std::lock_guard g(m_);
    ready_ = ready;
  }
  // The answer waits before its piece `n` (0-based) until the gate opens.
  void holdBefore(int n) {
    std::lock_guard g(m_);
    holdAt_ = n;
    gate_.shut();
  }
  Gate& gate() { return gate_; }
  std::vector<Call> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  std::vector<std::string> loads() const {
    std::lock_guard g(m_);
    return initPaths_;
  }
  int releases() const {
    std::lock_guard g(m_);
    return releases_;
  }
  int aborts() const {
    std::lock_guard g(m_);
    return aborts_;
  }

  bool isReady() override {
    std::lock_guard g(m_);
    return ready_;
  }
  // A load waits here while the test holds it.
  Gate& loading() { return loading_; }

  bool init(const std::string& path) override {
    loading_.pass();
    std::lock_guard g(m_);
    if (ready_) return true;
    initPaths_.push_back(path);
    ready_ = loads_;
    return ready_;
  }
  bool generate(const std::optional<std::string>& system, const std::string& user,
                const std::vector<std::string>& history, TokenCallback& callback) override {
    std::vector<std::string> pieces;
    int holdAt;
    bool failing;
    {
      std::lock_guard g(m_);
      calls_.push_back({system, user, history});
      aborted_ = false;
      if (!answers_.empty()) {
        pieces = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
      holdAt = holdAt_;
      failing = failing_;
    }
    for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
      if (i == holdAt) gate_.pass();
      {
        std::lock_guard g(m_);
        if (aborted_) return true;
      }
      callback.onToken(pieces[static_cast<std::size_t>(i)]);
    }
    return !failing;
  }
  void abort() override {
    std::lock_guard g(m_);
    ++aborts_;
    aborted_ = true;
  }
  void release() override {
    std::lock_guard g(m_);
    if (!ready_) return;
    ready_ = false;
    ++releases_;
  }

 private:
  mutable std::mutex m_;
  std::deque<std::vector<std::string>> answers_;
  bool ready_ = false;
  bool loads_ = true;
  bool aborted_ = false;
  bool failing_ = false;
  int holdAt_ = -1;
  int releases_ = 0;
  int aborts_ = 0;
  std::vector<std::string> initPaths_;
  std::vector<Call> calls_;
  Gate gate_;
  Gate loading_;
};

// Speaker embeddings handed out in turn (the last one repeats) once the model is "installed".
class ScriptedVoices final : public SpeakerModel {
 public:
  explicit ScriptedVoices(bool installed = true) : installed_(installed) {}
  void voices(std::vector<std::vector<float>> embeddings) {
    std::lock_guard g(m_);
    voices_.assign(embeddings.begin(), embeddings.end());
  }
  int embedded() const {
    std::lock_guard g(m_);
    return embedded_;
  }
  bool isReady() override {
    std::lock_guard g(m_);
    return ready_;
  }
  bool init(const std::string&) override {
    std::lock_guard g(m_);
    ready_ = installed_;
    return ready_;
  }
  std::optional<std::vector<float>> embed(std::span<const float>, std::int64_t) override {
    std::lock_guard g(m_);
    ++embedded_;
    if (voices_.empty()) return std::nullopt;
    std::vector<float> v = voices_.front();
    if (voices_.size() > 1) voices_.pop_front();
    return v;
  }

 private:
  mutable std::mutex m_;
  bool installed_;
  bool ready_ = false;
  int embedded_ = 0;
  std::deque<std::vector<float>> voices_;
};

// A unit vector along axis `i` of the speaker model's 192 dimensions: distinct axes are distinct voices.
inline std::vector<float> voiceAxis(int i) {
  std::vector<float> v(192, 0.0f);
  v[static_cast<std::size_t>(i)] = 1.0f;
  return v;
}

// Every message the assistant sent, in order, with waits for what the worker threads send.
class Outbox {
 public:
  struct Message {
    std::uint8_t op;
    Wire::Dict body;  // parsed JSON payload
  };

  std::function<void(std::uint8_t, std::span<const std::uint8_t>)> sender() {
    return [this](std::uint8_t op, std::span<const std::uint8_t> payload) {
      std::lock_guard g(m_);
      messages_.push_back({op, Wire::parse(payload)});
      cv_.notify_all();
    };
  }
  std::vector<Message> all() const {
    std::lock_guard g(m_);
    return messages_;
  }
  std::vector<Wire::Dict> of(std::uint8_t op) const {
    std::vector<Wire::Dict> out;
    std::lock_guard g(m_);
    for (const auto& m : messages_) {
      if (m.op == op) out.push_back(m.body);
    }
    return out;
  }
  std::size_t count(std::uint8_t op) const { return of(op).size(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::lock_guard g(m_);
    for (const auto& m : messages_) out.push_back(Wire::name(m.op));
    return out;
  }
  // Waits in real time until `n` messages of the type were sent.
  bool waitFor(std::uint8_t op, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] {
      std::size_t c = 0;
      for (const auto& m : messages_) c += m.op == op;
      return c >= n;
    });
  }
  // Waits in real time until a message of the type whose body satisfies `test` was sent.
  bool waitFor(std::uint8_t op, const std::function<bool(const Wire::Dict&)>& test,
               std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] {
      return std::any_of(messages_.begin(), messages_.end(),
                         [&](const Message& m) { return m.op == op && test(m.body); });
    });
  }
  void clear() {
    std::lock_guard g(m_);
    messages_.clear();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

}  // namespace tavro::test
