#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Brain/PhoneCalendar.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "Assistant/Speech/AsrPaths.h"
#include "BrainFakes.h"
#include "Link/ModelFacts.h"
#include "LogLines.h"
#include "Platform/Audio/ScriptedMicrophone.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/System/Application.h"
#include "TestClock.h"
#include "TestHome.h"
#include "TestTimeZone.h"

namespace tavro::test {

// The scripted parts of an assistant: model packs for English, German, French and Russian served
// by one scripted recogniser, a scripted language model (installed, loads), scripted speaker
// voices, an unpaced scripted microphone, and a catalogue whose answers a test sets.
struct ScriptedParts {
  ScriptedParts() {
    asr->say("what time is it");
    llm->answers({{"It is ten."}});
  }

  // Made once the test's clock is there: its queue keeps the clock of its making.
  void makeMicrophone() {
    ScriptedMicrophone::Script script;
    script.paced = false;
    microphone = std::make_shared<ScriptedMicrophone>(script);
  }

  PhoneBrain::Parts parts() {
    PhoneBrain::Parts p;
    p.recognisers = [this] {
      ++recogniserFamilies;
      return PhoneBrain::Recognisers{packs, [this] { ++purges; }};
    };
    p.languageModel = llm;
    p.speakers = voices;
    p.microphone = microphone;
    p.llmModel = [this] { return modelFile; };
    p.bytesNeededInGroup = [this](const std::string& group) {
      std::lock_guard g(catalogueLock);
      asked.push_back(group);
      return missingBytes;
    };
    p.fetchGroup = [this](const std::string& group) {
      fetchGate.pass();
      std::lock_guard g(catalogueLock);
      fetched.push_back(group);
      return fetchWorks;
    };
    return p;
  }

  // Lets every scripted engine that waits go on.
  void openGates() {
    asr->gate().open();
    llm->gate().open();
    llm->loading().open();
    packs->gate().open();
    fetchGate.open();
  }

  std::shared_ptr<ScriptedRecogniser> asr = std::make_shared<ScriptedRecogniser>();
  std::shared_ptr<ScriptedPacks> packs =
      std::make_shared<ScriptedPacks>(asr, std::set<std::string>{"en", "de", "fr", "ru"});
  std::shared_ptr<ScriptedModel> llm = std::make_shared<ScriptedModel>();
  std::shared_ptr<ScriptedVoices> voices = std::make_shared<ScriptedVoices>();
  std::shared_ptr<ScriptedMicrophone> microphone;  // let go before the clock
  std::optional<std::filesystem::path> modelFile = std::filesystem::path("/models/Qwen2.5-0.5B-Instruct-Q4_0.gguf");
  std::mutex catalogueLock;
  std::int64_t missingBytes = 0;
  bool fetchWorks = true;
  std::vector<std::string> asked, fetched;
  Gate fetchGate;
  std::atomic<int> recogniserFamilies{0};
  std::atomic<int> purges{0};
};

// The assistant's lines of the app log as "L message".
inline std::vector<std::string> brainLog() {
  return logLinesOf(PhoneBrain::TAG);
}
inline int brainLogCount(const std::string& line) {
  int n = 0;
  for (const auto& l : brainLog()) n += l == line;
  return n;
}
inline bool brainLogHas(const std::string& line) {
  return brainLogCount(line) > 0;
}
inline bool brainLogStartsWith(const std::string& prefix) {
  for (const auto& l : brainLog()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// An assistant of scripted parts on the virtual clock in a fresh app home; every message it
// sends lands in `outbox`.
class BrainTest : public ::testing::Test, protected ScriptedParts {
 protected:
  using Lines = std::vector<std::string>;

  void SetUp() override {
    LinkLog::clear();
    Application::shared().resetForTesting();
    AsrRouter::resetForTesting();
    AsrPaths::resetForTesting();
    TranslatorRouter::resetForTesting();
    QwenEngine::resetForTesting();
    ModelFacts::install({});
    makeMicrophone();
  }

  void TearDown() override {
    openGates();
    shutDown();
    microphone.reset();
    AsrRouter::resetForTesting();
    TranslatorRouter::resetForTesting();
    PhoneCalendar::setStoreForTesting(nullptr);
  }

  // An assistant that has started (its threads run) or not (only the test thread calls it, and
  // the threads of warm-ups and downloads).
  PhoneBrain& makeBrain(bool started = true) {
    brain = PhoneBrain::make(outbox.sender(), parts());
    if (started) {
      brain->start();
    } else {
      AsrRouter::setProvider(packs);  // what start would register
    }
    return *brain;
  }

  // Stops the assistant and waits for every thread it started.
  void shutDown() {
    if (!brain) return;
    brain->stop();
    // The partial thread sleeps on the clock; it sees the stop when it wakes.
    clock->advance(PhoneBrain::PARTIAL_POLL * 2);
    EXPECT_TRUE(brain->waitForThreadsForTesting()) << "a thread of the assistant still runs";
    brain.reset();
  }

  // Waits for the threads of warm-ups and downloads of an assistant that was not started.
  void settleThreads() { ASSERT_TRUE(brain->waitForThreadsForTesting()); }

  // A square wave of `seconds` whose every 50 ms block has the level `value`.
  static std::vector<float> level(double seconds, float value) {
    return samples(static_cast<std::int64_t>(std::llround(seconds * 16000)), value);
  }
  static std::vector<float> samples(std::int64_t n, float value = 0.3f) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 2) ? -value : value;
    return v;
  }
  // Voice-like 16-bit audio: a 300 Hz tone.
  static std::vector<std::int16_t> voice(double seconds, double amplitude = 9000) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(std::llround(seconds * 16000)));
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * 300 * double(i) / 16000));
    }
    return v;
  }

  static void phoneMicPreference(bool on) { PhoneBrain::setPhoneMicForRoom(on); }

  ScopedVirtualClock clock;
  ScopedAppHome home;
  Outbox outbox;
  std::shared_ptr<PhoneBrain> brain;
};

}  // namespace tavro::test
