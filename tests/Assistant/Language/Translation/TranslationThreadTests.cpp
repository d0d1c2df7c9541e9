#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "Assistant/Language/Translation/NllbEngine.h"
#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "TranslationFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

using Router = TranslatorRouter;

// Every engine here runs with one intra-op thread, so the sanitizer sees all the work.
class TranslationThreadTest : public ModelsFolderTest {
 protected:
  void SetUp() override {
    ModelsFolderTest::SetUp();
    writeText(models() / "MT_THREADS", "1");
    makeMarianPair(mt("en-de"));
    makeMarianPair(mt("fr-de"));
  }
};

constexpr const char* LINE = "hello world good morning my friend now a";
constexpr const char* TRANSLATION = "hallo welt gut morgen mein freund jetzt a";

}  // namespace

TEST_F(TranslationThreadTest, ReleaseAndSwitchWaitForTheRunningTranslation) {
  const std::pair<const char*, std::function<void()>> interrupters[] = {
      {"release", [] { Router::release(); }},
      {"switch", [] { EXPECT_EQ(Router::translate("fr", "de", "hello"), "hallo"); }},
  };
  for (const auto& [name, interrupter] : interrupters) {
    const std::function<void()>& interrupt = interrupter;
    SCOPED_TRACE(name);
    auto engine = Router::open("en-de");
    ASSERT_NE(engine, nullptr);
    std::promise<void> inside, go;
    auto resumed = go.get_future().share();
    bool first = true;
    const TranslatorEngine::Partial partial = [&](const std::string&) {
      if (!std::exchange(first, false)) return;
      inside.set_value();
      resumed.wait();  // hold the line until the interruption has been asked for
    };
    std::string text;
    std::thread translating([&] { text = engine->translate(LINE, std::nullopt, partial); });
    inside.get_future().wait();
    std::atomic<bool> asked{false}, done{false};
    std::thread interrupting([&] {
      asked = true;
      interrupt();
      done = true;
    });
    while (!asked) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    EXPECT_FALSE(done);  // waiting for the line in progress
    go.set_value();
    translating.join();
    interrupting.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(text, TRANSLATION);            // the line was not cut short
    EXPECT_EQ(engine->translate(LINE), "");  // the engine it ran on is gone
  }
}

TEST_F(TranslationThreadTest, LinesThroughTheRouterWhilePairsSwitchAndRelease) {
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  auto translator = [&](const char* src) {
    return std::thread([&, src] {
      for (int i = 0; i < 12; ++i) {
        std::optional<std::string> text = Router::translate(src, "de", "hello world");
        // A line may meet an engine that a switch or a release closed before it started.
        EXPECT_TRUE(text == "hallo welt" || text == "") << text.value_or("(none)");
        ++lines;
      }
    });
  };
  std::thread en = translator("en"), fr = translator("fr");
  // One release after each line, racing the lines of the other thread.
  std::thread releaser([&] {
    int seen = 0;
    while (!stop) {
      if (const int now = lines; now > seen) {
        seen = now;
        Router::release();
      }
      std::this_thread::yield();
    }
  });
  en.join();
  fr.join();
  stop = true;
  releaser.join();
  EXPECT_EQ(Router::translate("en", "de", "hello world"), "hallo welt");
}

TEST_F(TranslationThreadTest, TheMultilingualEngineClosesBetweenTranslations) {
  makeNllbPack(mt("multi"));
  auto engine = NllbEngine::open(mt("multi"), 1);
  std::atomic<int> full{0}, empty{0};
  std::thread translating([&] {
    for (int i = 0; i < 12; ++i) {
      std::string text = engine->translate("hello world", "eng_Latn", "deu_Latn");
      EXPECT_TRUE(text == "hallo welt" || text.empty()) << text;
      ++(text.empty() ? empty : full);
      // The timings are read on the translating thread, as the assistant does.
      EXPECT_GE(NllbEngine::decoderMs.load(std::memory_order_relaxed), 0);
    }
  });
  while (full == 0) std::this_thread::yield();
  engine->close();
  translating.join();
  EXPECT_GE(full.load(), 1);
  EXPECT_EQ(engine->translate("hello world", "eng_Latn", "deu_Latn"), "");
}
