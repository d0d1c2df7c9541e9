/*
 * Drives the shared language engine through picking a model file, loading, answering, prefilling
 * and releasing, and judges it by its return values, the streamed pieces and its log lines. The
 * fixture gives the tests a temporary models folder, a virtual clock and settable platform facts,
 * so memory limits and waits can be staged exactly. The concurrency tests stop an answer inside
 * its streaming callback, which keeps the engine's answer slot taken while another thread tries to
 * answer, report or release. Those threads are real, so they are watched with real-time polling,
 * while the engine's own waits pass only when the test advances the virtual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/TokenBlock.h"
#include "LanguageTestSupport.h"
#include "Platform/Storage/Files.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// C0, C1 and C2 stand in the engine's built-in order of trying, which the preference test checks
// with an empty preference.
const std::string C0 = "Qwen2.5-0.5B-Instruct-Q4_0.gguf";
const std::string C1 = "Qwen2.5-1.5B-Instruct-Q4_0.gguf";
const std::string C2 = "Qwen3-1.7B-Q4_0.gguf";
// What the hello test model answers to the prompts used here. It arrives in pieces, the first
// being "Hello", and holds a four-byte UTF-8 character, so a stream that lost part of it would not
// compare equal.
const std::string HELLO_ANSWER = "Hello world\xF0\x9F\x98\x80!";

// A gate that a streaming callback waits at until the test opens it.
class Gate {
 public:
  // Once opened, the gate stays open: a callback that waits here on every piece is held at the
  // first one and passes straight through on the later ones.
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    // The predicate covers both a spurious wake-up and an open() that came before the wait.
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits in real time, for at most `limit`, until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // Uses the steady clock and not the test's virtual one, which stands still unless a test
  // advances it and would make this limit endless.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// True when `happened` stays false for a short grace period: how a test sees that another thread
// is held back (by the engine's locks) rather than merely slow.
bool staysFalse(const std::function<bool()>& happened) {
  // A true result costs the full 100 ms and says only that nothing happened within that time.
  return !eventually(happened, 100ms);
}

// An answer on a thread of its own that stops at its first piece until the test lets it go on.
class HeldAnswer {
 public:
  explicit HeldAnswer(QwenEngine& engine)
      : thread_([this, &engine] {
          // The thread starts while the object is still being constructed. That works because
          // thread_ is declared last, so the gate, the flag and the text already exist when the
          // callback uses them.
          engine.generate(std::nullopt, "hi", std::nullopt, [this](const std::string& p) {
            text_ += p;
            // Set after the piece is stored and before the wait, so once started() returns true
            // the answer is held inside its callback and still has the engine's slot.
            started_ = true;
            gate_.wait();
          });
        }) {}
  ~HeldAnswer() {
    // A failed ASSERT leaves the test early. Without this the callback would stay at the gate, and
    // destroying a joinable thread would end the whole process.
    if (thread_.joinable()) finish();
  }
  bool started() {
    return eventually([this] { return started_.load(); });
  }
  // Lets the answer go on and returns all of it.
  std::string finish() {
    gate_.open();
    // text_ has no lock: it is read only after this join, when the writing thread is over. Call
    // finish() once, since a second join would throw; the destructor checks joinable() for that
    // reason.
    thread_.join();
    return text_;
  }

 private:
  Gate gate_;
  std::atomic<bool> started_{false};
  std::string text_;
  std::thread thread_;
};

// The pieces of answers arriving on several threads at once.
class Answers {
 public:
  void add(const std::string& who, const std::string& piece) {
    std::lock_guard g(m_);
    // Pieces of all threads go into one list as "who:piece", for example "1:Hello", so their order
    // across threads can be compared later.
    events_.push_back(who + ":" + piece);
  }
  std::vector<std::string> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  std::string text(const std::string& who) const {
    std::string out;
    for (auto& e : events()) {
      // rfind with position 0 matches only at the start, so a piece that happens to contain "2:"
      // further in is not taken for one of answer 2.
      if (e.rfind(who + ":", 0) == 0) out += e.substr(who.size() + 1);
    }
    return out;
  }
  bool has(const std::string& event) const {
    // Works on a copy taken under the lock, so other threads may go on adding pieces during the
    // search.
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

class QwenEngineTest : public ::testing::Test {
 protected:
  QwenEngineTest() {
    // The engine is a shared instance that outlives a single test, so what the previous test left
    // is reset before the new root is set.
    QwenEngine::resetForTesting();
    fs::create_directories(root);
    QwenEngine::setRoot(root.string());
    // Drops the lines written during set-up, so tests can compare against the whole log.
    log.clear();
  }
  ~QwenEngineTest() override {
    // Runs before the members are destroyed, so the clock, the facts and the folder are still in
    // place while the model is released.
    engine.release();
    QwenEngine::resetForTesting();
  }

  void sparse(const std::string& name, std::int64_t mb) {
    std::ofstream(root / name).put('\0');
    // Sets the length without writing the contents, which keeps a "2000 MB" model cheap where the
    // file system supports holes. The shift turns mebibytes into bytes; with mb = 0 the one byte
    // written above is cut off again and the file is empty.
    fs::resize_file(root / name, static_cast<std::uintmax_t>(mb) << 20);
  }
  // Binary mode keeps "\r\n" as given on every platform. The temporary stream closes at the end of
  // the statement, so the text is on disk before init() reads it.
  void writeOverride(const std::string& text) { std::ofstream(root / "MODEL", std::ios::binary) << text; }
  void emptyRoot() {
    for (auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  }
  std::string answerOf(const std::string& user) {
    std::string out;
    engine.generate(std::nullopt, user, std::nullopt, [&](const std::string& p) { out += p; });
    return out;
  }
  // True when every line of `expected` appears among the engine's lines, in that order.
  ::testing::AssertionResult linesInOrder(const std::vector<std::string>& expected) {
    auto lines = log.of("QwenEngine");
    std::size_t at = 0;
    for (const std::string& line : lines) {
      // Other lines may stand between the expected ones, and one logged line satisfies at most one
      // expected line. When the loop ends, expected[at] is the first line that was not found in
      // its place.
      if (at < expected.size() && line == expected[at]) ++at;
    }
    if (at == expected.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (auto& l : lines) all += "\n  " + l;
    return ::testing::AssertionFailure() << "missing \"" << expected[at] << "\" in:" << all;
  }

  test::ScopedAppHome home;
  test::ScopedVirtualClock clock;
  test::ScopedFacts facts;
  TempFolder folder{"ulvotavro-ai"};
  // Built from folder, so it must stay declared after it.
  const fs::path root = folder.path() / "ai";
  test::LogCapture log;
  QwenEngine& engine = QwenEngine::shared();
  const std::string hello = test::testModel("hello");
};

}  // namespace

// The expected lines show the rule: a model needs its file size plus 450 MB, and that must be less
// than what is available. A 550 MB file needs 1000 MB and is skipped at exactly 1000 MB, while 300
// MB needs 750 MB and fits in 2000 MB. The order of the candidates decides, not their size. With
// no figure from the platform the first installed candidate is taken and the log shows 0 MB.
TEST_F(QwenEngineTest, PicksTheFirstInstalledCandidateThatFitsOrWhatTheOverrideNames) {
  const std::string r = root.string();
  const std::string overrideFile = r + "/MODEL";
  fs::path outside = folder.path() / "outside.gguf";
  struct Case {
    std::vector<std::pair<std::string, int>> files;
    std::optional<std::string> overrideText;
    std::optional<std::int64_t> avail;  // none: the platform gives no figure
    std::vector<std::string> expected;
    // Substrings that must not occur anywhere in the log, unlike expected, which holds whole
    // lines.
    std::vector<std::string> absent;
  } cases[] = {
      {{{C0, 2000}, {C1, 10}},
       std::nullopt,
       std::nullopt,
       {"I picked " + C0 + " (2000 MB, needs ~2450 MB, 0 MB available)",
        "I Loading neural model from " + r + "/" + C0 + " on CPU...",
        "I Model initialized: Qwen2.5-0.5B (Active). isReady=false"},
       {}},
      {{{C0, 800}, {C1, 100}},
       std::nullopt,
       1000,
       {"W skipping " + C0 + ": needs ~1250 MB but only 1000 MB is available",
        "I picked " + C1 + " (100 MB, needs ~550 MB, 1000 MB available)"},
       {}},
      {{{C1, 550}},
       std::nullopt,
       1000,
       {"W skipping " + C1 + ": needs ~1000 MB but only 1000 MB is available", "E no installed model fits in 1000 MB",
        "E Model file does not exist at: nil"},
       {"Loading"}},
      {{}, std::nullopt, 3000, {"E no installed model fits in 3000 MB", "E Model file does not exist at: nil"}, {}},
      // A group at its memory limit has nothing left: that is no room, not no limit.
      {{{C0, 2000}, {C1, 10}},
       std::nullopt,
       0,
       {"W skipping " + C0 + ": needs ~2450 MB but only 0 MB is available",
        "W skipping " + C1 + ": needs ~460 MB but only 0 MB is available", "E no installed model fits in 0 MB"},
       {"picked", "Loading"}},
      {{{C0, 300}, {C2, 1}},
       std::nullopt,
       2000,
       {"I picked " + C0 + " (300 MB, needs ~750 MB, 2000 MB available)"},
       {}},
      {{{"custom.gguf", 900}, {C0, 1}},
       "\n\n  custom.gguf \r\n",
       1000,
       {"W ⚠ " + overrideFile +
            " forces custom.gguf (needs ~1350 MB) but only 1000 MB is available — expect jetsam "
            "to kill the app mid-answer",
        "I using custom.gguf from " + overrideFile, "I Loading neural model from " + r + "/custom.gguf on CPU..."},
       {"picked"}},
      {{{"custom.gguf", 900}}, "custom.gguf", std::nullopt, {"I using custom.gguf from " + overrideFile}, {"forces"}},
      // An override is forced whatever the memory, with a warning.
      {{{"custom.gguf", 900}},
       "custom.gguf",
       0,
       {"W ⚠ " + overrideFile +
            " forces custom.gguf (needs ~1350 MB) but only 0 MB is available — expect jetsam to kill the app "
            "mid-answer",
        "I using custom.gguf from " + overrideFile},
       {}},
      {{{C1, 10}},
       "gone.gguf\n",
       std::nullopt,
       {"W " + overrideFile + " names 'gone.gguf' but that file is not installed",
        "I picked " + C1 + " (10 MB, needs ~460 MB, 0 MB available)"},
       {}},
      {{{C1, 10}},
       "../outside.gguf",
       std::nullopt,
       {"W " + overrideFile + " names '../outside.gguf', which is not a file of the models folder — ignored",
        "I picked " + C1 + " (10 MB, needs ~460 MB, 0 MB available)"},
       {"outside.gguf on"}},
      {{{"sub/inner.gguf", 1}, {C1, 10}},
       "sub/inner.gguf",
       std::nullopt,
       {"W " + overrideFile + " names 'sub/inner.gguf', which is not a file of the models folder — ignored"},
       {"inner.gguf on"}},
      {{{C1, 10}},
       "..",
       std::nullopt,
       {"W " + overrideFile + " names '..', which is not a file of the models folder — ignored"},
       {}},
      {{{"Qwen..gguf", 1}}, "Qwen..gguf", std::nullopt, {"I using Qwen..gguf from " + overrideFile}, {}},
      // The override is trimmed of every kind of white space, as the rule says.
      {{{"custom.gguf", 1}},
       "\xC2\xA0\xE3\x80\x80"
       "custom.gguf"
       "\xE2\x80\xA9\xE2\x80\x83\r\n",
       std::nullopt,
       {"I using custom.gguf from " + overrideFile},
       {"not a file of the models folder"}},
  };
  // The file that "../outside.gguf" points at really exists, so that case shows the name being
  // refused for its path and not because nothing is there.
  std::ofstream(outside).put('x');
  for (const Case& c : cases) {
    emptyRoot();
    for (auto& [name, mb] : c.files) {
      // Needed for "sub/inner.gguf", whose folder does not exist yet.
      fs::create_directories((root / name).parent_path());
      sparse(name, mb);
    }
    if (c.overrideText) writeOverride(*c.overrideText);
    facts.memoryMb(c.avail);
    log.clear();
    // The files hold only zeros, so loading fails even for a picked model. The log lines carry the
    // result, and the engine stays not ready, which lets the next case pick afresh.
    EXPECT_FALSE(engine.init(std::nullopt));
    EXPECT_TRUE(linesInOrder(c.expected)) << c.overrideText.value_or("(no override)");
    for (const std::string& text : c.absent) EXPECT_FALSE(log.has(text)) << text;
  }
}

TEST_F(QwenEngineTest, AGivenFileLoadsWithoutAnyFitCheckAndStaysLoaded) {
  // Neither 1 MB of memory nor an override naming another file may matter when init() is given a
  // path to an existing file.
  facts.memoryMb(1);
  writeOverride("something-else.gguf");
  EXPECT_FALSE(engine.isReady());
  EXPECT_EQ(engine.getActiveModelName(), "None");
  EXPECT_EQ(engine.backendNow(), std::nullopt);
  ASSERT_TRUE(engine.init(hello));
  EXPECT_TRUE(linesInOrder({"I Model initialized: hello.gguf. isReady=true"}));
  for (const char* text : {"picked", "using", "skipping", "fits"}) EXPECT_FALSE(log.has(text)) << text;
  EXPECT_TRUE(engine.isReady());
  EXPECT_EQ(engine.getActiveModelName(), "hello.gguf");
  EXPECT_EQ(engine.backendNow(), "CPU");

  log.clear();
  // Returns true although "chat" was not loaded: a ready engine ignores the path, and the active
  // name below is still hello.gguf. Changing the model takes a release() first.
  EXPECT_TRUE(engine.init(test::testModel("chat")));  // ready: nothing is loaded again
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(engine.getActiveModelName(), "hello.gguf");

  engine.release();
  EXPECT_TRUE(log.has("I QwenEngine: LLM released"));
  EXPECT_FALSE(engine.isReady());
  // The name outlives the model, so it does not tell whether one is loaded; isReady() does.
  EXPECT_EQ(engine.getActiveModelName(), "hello.gguf");
  log.clear();
  engine.release();  // not ready: nothing to do, nothing logged
  engine.abort();
  EXPECT_TRUE(log.lines().empty());

  // A path that names no file falls back to picking.
  EXPECT_FALSE(engine.init((root / "missing.gguf").string()));
  // Now the 1 MB from the top does count, since picking runs the fit check that a given file
  // skips.
  EXPECT_TRUE(log.has("E QwenEngine: no installed model fits in 1 MB"));
}

TEST_F(QwenEngineTest, DisplayNamesOfLoadedFiles) {
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {{"Qwen2.5-1.5B-Instruct-Q4_0.gguf", "Qwen2.5-1.5B (Active)"},
               {"Qwen2.5-0.5B-Instruct-Q4_0.gguf", "Qwen2.5-0.5B (Active)"},
               {"my-QWEN-1.5b.gguf", "Qwen2.5-1.5B (Active)"},
               {"Qwen3-4B-Instruct-2507-Q4_0.gguf", "Qwen3-4B-Instruct-2507-Q4_0.gguf"}};
  for (const Case& c : cases) {
    // Zero bytes is enough, because the shown name is set from the file name even when the load
    // fails. The engine is therefore never ready in this loop, and each init() tries the next
    // file.
    sparse(c.file, 0);
    EXPECT_FALSE(engine.init((root / c.file).string()));  // an empty file does not load
    EXPECT_EQ(engine.getActiveModelName(), c.shown);
    EXPECT_TRUE(log.has(std::string("I QwenEngine: Model initialized: ") + c.shown + ". isReady=false"));
  }
}

TEST_F(QwenEngineTest, RootAndPreferenceChangeTheFilesTried) {
  // The fixture has already called setRoot(), so the state is cleared to see the next call start
  // the watch by itself.
  Accel::resetForTesting();
  QwenEngine::setRoot(std::nullopt);
  EXPECT_TRUE(Accel::appIsActiveCached());  // the watch started even though nothing changed
  // A blank root counts as none given and keeps the old one, whereas " /spaced " below is taken as
  // it is, spaces included.
  QwenEngine::setRoot(" \t ");
  EXPECT_EQ(QwenEngine::modelOverride(), root.string() + "/MODEL");
  QwenEngine::setRoot(" /spaced ");
  EXPECT_EQ(QwenEngine::defaultModelPath(), " /spaced /" + C0);

  log.clear();
  QwenEngine::setPreferred({});
  EXPECT_EQ(QwenEngine::modelCandidates(), (std::vector<std::string>{C0, C1, C2}));
  EXPECT_TRUE(log.lines().empty());

  // Preferred names come first, in the order given and once each, followed by the built-in ones
  // not yet named. B, A, B therefore gives B, A, C0, C1, C2.
  QwenEngine::setPreferred({"B.gguf", "A.gguf", "B.gguf"});
  EXPECT_EQ(QwenEngine::modelCandidates(), (std::vector<std::string>{"B.gguf", "A.gguf", C0, C1, C2}));
  EXPECT_TRUE(log.has("I QwenEngine: model preference: [\"B.gguf\", \"A.gguf\", \"" + C0 + "\", \"" + C1 + "\", \"" +
                      C2 + "\"]"));

  // Starts again from the built-in list. Naming one of its own entries moves that entry to the
  // front and does not list it twice.
  QwenEngine::resetForTesting();
  QwenEngine::setPreferred({C1});
  EXPECT_EQ(QwenEngine::modelCandidates(), (std::vector<std::string>{C1, C0, C2}));
  QwenEngine::setPreferred({"Qwen3-4B-Instruct-2507-Q4_0.gguf", C1, C0});
  EXPECT_EQ(QwenEngine::modelCandidates(), (std::vector<std::string>{"Qwen3-4B-Instruct-2507-Q4_0.gguf", C1, C0, C2}));
}

TEST_F(QwenEngineTest, AvailableMemoryIsWholeMebibytes) {
  // The division rounds down: 1536 MB and 123 bytes counts as 1536, and one byte short of a
  // megabyte counts as 0, so memory is never overstated.
  facts.custom([](EngineFacts& f) { f.availableMemoryBytes = [] { return (std::int64_t{1536} << 20) + 123; }; });
  EXPECT_EQ(QwenEngine::availableMemoryMb(), 1536);
  facts.custom([](EngineFacts& f) { f.availableMemoryBytes = [] { return std::int64_t{(1 << 20) - 1}; }; });
  EXPECT_EQ(QwenEngine::availableMemoryMb(), 0);
}

TEST_F(QwenEngineTest, WithoutAModelAnAnswerWaitsSixSecondsThenSaysSo) {
  std::vector<std::string> pieces;
  bool answered = true;
  std::thread asker([&] {
    TokenBlock block([&](const std::string& p) { pieces.push_back(p); });
    answered = engine.generate("What is up?", block);
  });
  // The clock may move only once the asker sleeps on it, so that both advances fall within its
  // wait.
  ASSERT_TRUE(clock->waitForSleepers(1));
  // 5880 ms leaves 120 ms of the 6000 ms wait, so nothing may have been said yet; the next advance
  // completes it.
  clock->advance(5880ms);
  EXPECT_TRUE(pieces.empty());
  clock->advance(120ms);
  asker.join();
  EXPECT_EQ(pieces, std::vector<std::string>{QwenEngine::NOT_READY_TEXT});
  EXPECT_FALSE(answered) << "the fixed text is no answer of the model";
  EXPECT_EQ(log.of("QwenEngine"), std::vector<std::string>{"W generate() with no model loaded after waiting 6000 ms"});
  // The answer slot was never taken.
  ASSERT_TRUE(engine.init(hello));
  // A prefill returns false at once when the slot is held, so true shows that the timed-out
  // question left it free.
  EXPECT_TRUE(engine.prefill(std::nullopt, "hi", std::nullopt));
}

TEST_F(QwenEngineTest, AnAnswerWaitingForALoadGoesOnOnceTheModelIsReady) {
  std::string text;
  std::thread asker([&] { text = answerOf("Say hello"); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(2400ms);
  ASSERT_TRUE(engine.init(hello));
  // Loading alone does not wake the sleeping asker. It looks again when its virtual sleep ends,
  // which this advance brings about.
  clock->advance(120ms);
  asker.join();
  EXPECT_EQ(text, HELLO_ANSWER);
  EXPECT_FALSE(log.has("generate() with no model loaded"));
}

TEST_F(QwenEngineTest, AllGenerateFormsStreamTheSameAnswer) {
  ASSERT_TRUE(engine.init(hello));
  std::string a, b, c, d;
  TokenBlock toA([&](const std::string& p) { a += p; });
  TokenBlock toB([&](const std::string& p) { b += p; });
  TokenBlock toC([&](const std::string& p) { c += p; });
  EXPECT_TRUE(engine.generate(std::string("Be brief."), "hi", std::vector<std::string>{"q", "a"}, toA));
  EXPECT_TRUE(engine.generate(std::nullopt, "hi", toB));
  EXPECT_TRUE(engine.generate("hi", toC));
  EXPECT_TRUE(engine.generate(std::nullopt, "hi", std::nullopt, [&](const std::string& p) { d += p; }));
  // The hello model gives the same answer whatever the system text, history or question, so any
  // difference would come from the form of generate() used.
  for (const std::string* s : {&a, &b, &c, &d}) EXPECT_EQ(*s, HELLO_ANSWER);
}

TEST_F(QwenEngineTest, AbortReachesOnlyTheAnswerRunningNow) {
  ASSERT_TRUE(engine.init(hello));
  engine.abort();  // between answers: cleared when the next one starts
  EXPECT_EQ(answerOf("hi"), HELLO_ANSWER);

  std::string text;
  // The abort is raised inside the callback for the first piece. That piece has already been
  // delivered, so the text ends as "Hello" and step 0 is the last.
  engine.generate(std::nullopt, "hi", std::nullopt, [&](const std::string& p) {
    text += p;
    engine.abort();
  });
  EXPECT_EQ(text, "Hello");
  EXPECT_TRUE(log.has("generation aborted by the wearer at step 0"));

  // From another thread, while the answer is held at its first piece.
  HeldAnswer held(engine);
  ASSERT_TRUE(held.started());
  // The answer is still held at the gate, so the abort is in place before finish() lets the engine
  // go on to a second piece.
  engine.abort();
  EXPECT_EQ(held.finish(), "Hello");
}

TEST_F(QwenEngineTest, ASecondAnswerWaitsForTheFirst) {
  ASSERT_TRUE(engine.init(hello));
  Answers answers;
  Gate gate;
  std::thread first([&] {
    engine.generate(std::nullopt, "one", std::nullopt, [&](const std::string& p) {
      answers.add("1", p);
      gate.wait();
    });
    answers.add("1", "(done)");
  });
  // The second thread may start only when the first surely holds the slot; otherwise either of
  // them could answer first.
  ASSERT_TRUE(eventually([&] { return answers.has("1:Hello"); }));
  std::thread second(
      [&] { engine.generate(std::nullopt, "two", std::nullopt, [&](const std::string& p) { answers.add("2", p); }); });
  EXPECT_TRUE(staysFalse([&] { return !answers.text("2").empty(); }));
  gate.open();
  first.join();
  second.join();
  auto events = answers.events();
  auto done = std::find(events.begin(), events.end(), "1:(done)");
  auto secondStart = std::find(events.begin(), events.end(), "2:Hello");
  // Checked before the comparison, since a missing "2:Hello" would be the end iterator and any
  // found "(done)" would pass as earlier.
  ASSERT_NE(secondStart, events.end());
  EXPECT_LT(done, secondStart);
  EXPECT_EQ(answers.text("2"), HELLO_ANSWER);
}

TEST_F(QwenEngineTest, ReleaseWaitsForTheRunningAnswer) {
  ASSERT_TRUE(engine.init(hello));
  HeldAnswer held(engine);
  ASSERT_TRUE(held.started());
  std::atomic<bool> released{false};
  std::thread releasing([&] {
    engine.release();
    released = true;
  });
  EXPECT_TRUE(staysFalse([&] { return released.load(); }));
  // The waiting release has changed nothing yet: the model stays ready until the running answer
  // gives up the slot.
  EXPECT_TRUE(engine.isReady());
  // A prefill made ahead of a question never waits for the answer slot.
  EXPECT_FALSE(engine.prefill(std::nullopt, "hi", std::nullopt));
  // The whole answer arrives, so release() waits for it and does not cut it short as abort() does.
  EXPECT_EQ(held.finish(), HELLO_ANSWER);
  releasing.join();
  EXPECT_FALSE(engine.isReady());
  auto lines = log.of("QwenEngine");
  auto complete =
      std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("Generation complete") != l.npos; });
  auto freed = std::find(lines.begin(), lines.end(), "I LLM released");
  EXPECT_LT(complete, freed);
  // A missing release line would be the end iterator and satisfy the order check above, so its
  // presence is checked as well.
  EXPECT_NE(freed, lines.end());
}

// Work that found the model ready but reaches the slot only after a release has taken it never
// runs on the freed model: an answer waits for the next load, a warm-up gives up.
TEST_F(QwenEngineTest, WorkArrivingDuringAReleaseNeverRunsOnTheFreedModel) {
  enum class Work { answer, warmUp };
  for (Work work : {Work::answer, Work::warmUp}) {
    SCOPED_TRACE(work == Work::answer ? "answer" : "warm-up");
    ASSERT_TRUE(engine.init(hello));
    log.clear();
    std::atomic<bool> released{false};
    // Declared outside the inner block because the release goes on after the held answer is over.
    std::thread releasing;
    {
      HeldAnswer held(engine);
      ASSERT_TRUE(held.started());
      releasing = std::thread([&] {
        engine.release();
        released = true;
      });
      EXPECT_TRUE(staysFalse([&] { return released.load(); }));
      // Returns once the answer's thread has ended and so freed the slot, which is the moment the
      // waiting release can take it.
      EXPECT_EQ(held.finish(), HELLO_ANSWER);
    }
    // The release is freeing the model now; the next work still finds it ready.
    std::string text;
    std::atomic<bool> done{false};
    // Deliberately races with the release. It may find the model still ready or already gone, and
    // the checks below hold for either outcome.
    std::thread queued([&] {
      if (work == Work::answer) {
        text = answerOf("Say hello");
      } else {
        engine.warmUp(std::nullopt);
      }
      done = true;
    });
    releasing.join();
    if (work == Work::answer) {
      // Either it has answered, or it waits for a model.
      EXPECT_TRUE(eventually([&] { return done.load() || clock->sleepers() > 0; }));
      const bool waiting = !done;
      EXPECT_TRUE(engine.init(hello));
      // An answer that found no model sleeps on the virtual clock, so it sees the new one only
      // after this advance.
      if (waiting) clock->advance(120ms);
    }
    // A warm-up gets neither a new model nor a clock advance, so this join returns only because it
    // gives up by itself.
    queued.join();
    EXPECT_FALSE(log.has("Cannot generate"));
    if (work == Work::answer) {
      EXPECT_EQ(text, HELLO_ANSWER);
    }
  }
}

TEST_F(QwenEngineTest, ASecondInitDuringALoadWaitsAndFindsTheModelReady) {
  // -1 means not yet returned, which keeps it apart from a failed init(), stored as 0.
  std::atomic<int> first{-1}, second{-1};
  std::thread loading([&] { first = engine.init(hello) ? 1 : 0; });
  // Makes sure that the first init() is the one that loads; the second then waits for it or finds
  // it done, and in both cases returns true without loading "chat".
  ASSERT_TRUE(eventually([&] { return log.has("Loading neural model from " + hello); }));
  std::thread again([&] { second = engine.init(test::testModel("chat")) ? 1 : 0; });
  loading.join();
  again.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(log.count("Loading neural model from"), 1);
  EXPECT_EQ(log.count("Model initialized"), 1);
  EXPECT_EQ(engine.getActiveModelName(), "hello.gguf");
}

TEST_F(QwenEngineTest, PrefillAndWarmUpFillTheCacheWithoutAnswering) {
  EXPECT_FALSE(engine.prefill(std::nullopt, "hi", std::nullopt));  // not ready
  engine.warmUp(std::nullopt);
  EXPECT_FALSE(log.has("warm-up"));
  ASSERT_TRUE(engine.init(hello));
  EXPECT_FALSE(engine.prefill(std::nullopt, " \n\t", std::nullopt));
  EXPECT_FALSE(engine.prefill(std::nullopt, std::nullopt, std::nullopt));

  engine.abort();  // an abort during a warm-up stops nothing and is cleared by the next answer
  engine.warmUp(std::nullopt);
  // The time is 0 ms because the virtual clock is not advanced during the warm-up.
  EXPECT_TRUE(log.has("I QwenEngine: warm-up prefill done in 0 ms"));
  auto& core = engine.coreForTesting();
  // With no system text given, the warm-up caches exactly the prompt made of the built-in system
  // text and the question "hi", without any token of an answer.
  EXPECT_EQ(core.cachedTokens(), core.tokenize(core.buildPrompt(QwenEngine::SYSTEM_PROMPT, "hi", {})));

  const std::vector<std::string> history = {"Where am I?", "Home."};
  EXPECT_TRUE(engine.prefill(std::string("Be brief."), "And now?", history));
  const std::size_t cached = core.cachedTokens().size();
  log.clear();
  std::string text;
  engine.generate(std::string("Be brief."), "And now?", history, [&](const std::string& p) { text += p; });
  EXPECT_EQ(text, HELLO_ANSWER);
  // The same prompt is already cached, yet its last token is run again to obtain the prediction
  // for the first answer token. With 40 tokens cached, 39 would be reused and 1 prefilled.
  EXPECT_TRUE(log.has("prefill 1 tokens (" + std::to_string(cached - 1) + " reused"));
}

TEST_F(QwenEngineTest, ReportNamesTheModelAndWhereItRuns) {
  EXPECT_EQ(engine.runNpuBenchmark(), "{}");
  facts.cores(0, 2);
  ASSERT_TRUE(engine.init(hello));
  const std::string onCpu =
      R"json({"engine":"hello","acceleration":"CPU (2 performance cores)","npu":false,"context_tokens":4096})json";
  EXPECT_EQ(engine.runNpuBenchmark(), onCpu);
  // A ready engine ignores init(), so without this release the model would stay on the CPU and the
  // GPU facts below would have no effect.
  engine.release();

  facts.gpu(true);
  Accel::writeVerdict("gpu");
  Accel::watchAppState();
  ASSERT_TRUE(engine.init(hello));
  EXPECT_EQ(engine.backendNow(), "Metal");
  const std::string onGpu =
      R"json({"engine":"hello","acceleration":"GPU (Metal, all layers offloaded)","npu":true,"context_tokens":4096})json";
  // The "npu" field follows the GPU: false for the CPU report above, true once the model runs on
  // Metal.
  EXPECT_EQ(engine.runNpuBenchmark(), onGpu);
}

TEST_F(QwenEngineTest, TheReportWaitsForTheAnswerSlot) {
  // An answer holds the slot, and with it the right to move the model between backends (which
  // rewrites what the report reads): the report waits for the slot instead of reading beside it.
  ASSERT_TRUE(engine.init(hello));
  std::mutex m;
  std::condition_variable cv;
  bool answering = false, finish = false;
  std::thread answer([&] {
    bool first = true;
    engine.generate(std::nullopt, "hi", std::nullopt, [&](const std::string&) {
      // Only the first piece blocks; later ones return at once so that the answer can end.
      if (!first) return;
      first = false;
      std::unique_lock lock(m);
      answering = true;
      cv.notify_all();
      cv.wait(lock, [&] { return finish; });
    });
  });
  {
    // The reporter starts only after this wait, when the answer is inside its callback and holds
    // the slot.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answering; });
  }
  std::atomic<bool> reported{false};
  std::string report;
  std::thread reporter([&] {
    report = engine.runNpuBenchmark();
    reported = true;
  });
  // A real pause, giving the reporter time to go ahead if nothing held it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(reported) << "the report went ahead while an answer held the slot";
  {
    // Setting the flag under the mutex keeps the change from falling between the callback's check
    // and its sleep, where the notification would be missed.
    std::lock_guard lock(m);
    finish = true;
  }
  cv.notify_all();
  answer.join();
  reporter.join();
  EXPECT_EQ(report.rfind(R"({"engine":"hello",)", 0), 0u) << report;
}

TEST_F(QwenEngineTest, AModelLostInTheMoveToTheCpuMakesTheEngineNotReady) {
  facts.gpu(true);
  Accel::writeVerdict("gpu");
  Accel::watchAppState();
  // A copy, because the test deletes the file and the shared hello model must survive for other
  // tests.
  const std::string copy = (root / "lost.gguf").string();
  fs::copy_file(hello, copy);
  ASSERT_TRUE(engine.init(copy));
  // The rest depends on this: only a model on the GPU has to move when the app goes to the
  // background.
  ASSERT_EQ(engine.backendNow(), "Metal");
  std::string text = answerOf("hi");
  EXPECT_EQ(text, HELLO_ANSWER);

  // The app leaves the foreground mid-answer and the file is gone by the time it reloads.
  text.clear();
  engine.generate(std::nullopt, "hi", std::nullopt, [&](const std::string& p) {
    text += p;
    if (p == "Hello") {
      // The file must be gone before the state changes, since the move to the CPU loads the model
      // again from this path.
      fs::remove(copy);
      Application::shared().setState(AppState::background);
    }
  });
  // The piece already streamed stays, and the decode in the same step fails, so nothing follows
  // it. The engine then reports itself not ready instead of keeping a lost model.
  EXPECT_EQ(text, "Hello");
  EXPECT_TRUE(log.has("E QwenEngine: llama_decode failed during step 0 (rc -100)"));
  EXPECT_TRUE(
      log.has("E QwenEngine: the model was lost during a backend switch — it will be reloaded on the next "
              "question"));
  EXPECT_FALSE(engine.isReady());
}
