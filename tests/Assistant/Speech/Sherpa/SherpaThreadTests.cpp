#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Assistant/Speech/AsrPaths.h"
#include "Assistant/Speech/AsrRouter.h"
#include "Assistant/Speech/Sherpa/SherpaAsr.h"
#include "SherpaFixtures.h"

using namespace tavro;
using namespace tavro::test;

// Two threads transcribe with whatever engine the router handed out last while a third switches
// between a SenseVoice pack and a NeMo pack through the router, which closes the engine in use.
// Every transcription gives one of the two texts or the closed-engine error, nothing else.
TEST(SherpaThreadTest, TranscriptionsWhileTheRouterSwitchesPacks) {
  TempFolder root;
  installPack(root.path(), "sense_voice", "sv");  // zh
  installPack(root.path(), "nemo_rnnt", "rnnt");  // de
  AsrRouter::resetForTesting();
  AsrPaths::setRoot(root.path().string());
  AsrRouter::setProvider(std::make_shared<SherpaAsr>(root.path(), 1));

  std::mutex slotLock;
  std::shared_ptr<Transcriber> slot = AsrRouter::openAny("zh");
  ASSERT_NE(slot, nullptr);
  const std::vector<float> audio(speech().begin(), speech().begin() + 8000);
  std::atomic<bool> done{false};
  std::atomic<int> texts{0}, closed{0}, wrong{0};
  std::mutex wrongLock;
  std::vector<std::string> wrongOnes;

  auto transcribe = [&] {
    while (!done.load()) {
      std::shared_ptr<Transcriber> engine;
      {
        std::lock_guard guard(slotLock);
        engine = slot;
      }
      try {
        const std::string text = engine->transcribe(audio, std::ssize(audio)).value_or("<none>");
        if (text == "hello world, it's" || text == "hello world") {
          ++texts;
          (void)engine->lastLanguage();
        } else {
          std::lock_guard guard(wrongLock);
          wrongOnes.push_back(text);
          ++wrong;
        }
      } catch (const DomainError& e) {
        if (e.domain() == SherpaAsr::TAG && e.code() == 4) {
          ++closed;
        } else {
          std::lock_guard guard(wrongLock);
          wrongOnes.push_back(e.what());
          ++wrong;
        }
      }
      // Utterances come one after another, not back to back: a close waiting for the engine's
      // lock gets its turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread a(transcribe), b(transcribe);
  std::thread switcher([&] {
    for (int i = 1; i <= 12; ++i) {
      std::shared_ptr<Transcriber> next = AsrRouter::openAny(i % 2 ? "de" : "zh");
      if (next) {
        std::lock_guard guard(slotLock);
        slot = next;
      }
      // Give the transcribers a turn on each engine.
      const int before = texts.load();
      for (int spin = 0; spin < 2000 && texts.load() < before + 2; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    done = true;
  });
  switcher.join();
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0) << testing::PrintToString(wrongOnes);
  EXPECT_GE(texts.load(), 12);
  AsrRouter::resetForTesting();
  AsrPaths::resetForTesting();
}
