/*
 * Drives LlamaCore through whole answers on small test models: building the prompt, decoding it
 * with reuse of the cached prefix, delivering text in pieces, and ending early. After load(),
 * generate() decodes what the cache does not yet hold and passes text to a callback. The tests
 * work out the expected token counts with the same buildPrompt() and tokenize() and compare them
 * with cachedTokens() and the log. The cache belongs to the core and outlasts a call, so the order
 * of questions put to one core matters. The last tests cover the GPU probe and a move to the CPU
 * in the middle of an answer.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/LlamaCore.h"
#include "LanguageTestSupport.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using Backend = LlamaCore::Backend;

namespace {

// Builds the expected text independently of the core. Roles follow from position: even entries are
// the user's, odd ones the assistant's. The assistant's last turn is left open, since that is
// where the model goes on writing.
std::string chatml(const std::string& system, const std::vector<std::string>& history, const std::string& user) {
  std::string p = "<|im_start|>system\n" + system + "<|im_end|>\n";
  for (std::size_t i = 0; i < history.size(); ++i) {
    p += std::string("<|im_start|>") + (i % 2 == 0 ? "user" : "assistant") + "\n" + history[i] + "<|im_end|>\n";
  }
  return p + "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
}

// Returns the index of the first difference, or the shorter length when one list begins with the
// whole of the other.
std::size_t commonPrefix(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Both numbers together make up the whole prompt: with n tokens and n - 1 reused, 1 is decoded.
std::string prefillNote(std::size_t decoded, std::size_t reused, const char* backend = "CPU") {
  return "I QwenEngine: prefill " + std::to_string(decoded) + " tokens (" + std::to_string(reused) +
         " reused from the cached prefix) on " + backend;
}

// Tests that fill the context to an exact size count on each repetition costing one token, and
// they assert the resulting length.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += " word";
  return out;
}

class GenerationTest : public ::testing::Test {
 protected:
  // Runs one answer and returns its pieces.
  std::vector<std::string> answer(LlamaCore& core, const std::string& user, bool prefillOnly = false,
                                  const std::function<void(const std::string&)>& also = {}) {
    std::vector<std::string> pieces;
    // The history is empty here, so tests that need earlier turns call generate() themselves.
    answered = core.generate(
        "Be brief.", user, {},
        [&](const std::string& p) {
          pieces.push_back(p);
          // Runs inside the callback, while the step that delivered the piece is still under way.
          // A test can use it to change state in the middle of an answer.
          if (also) also(p);
        },
        prefillOnly);
    return pieces;
  }
  // Whether the last `answer` reported an answer of the model.
  bool answered = false;

  test::ScopedAppHome home;
  test::ScopedVirtualClock clock;
  test::ScopedFacts facts;
  test::LogCapture log;
};

}  // namespace

// A closed think block is added for a thinking model unless the prompt already contains a closing
// marker. In the third case that marker comes from the user's own words, so neither block nor note
// appears.
TEST_F(GenerationTest, PromptUsesTheModelsTemplateElseChatMLAndClosesThinkBlocks) {
  const std::string block = "<think>\n\n</think>\n\n";
  struct Case {
    const char* model;
    std::string user;
    std::string expected;
    bool fallbackNote;
    bool thinkNote;
  } cases[] = {
      {"chat", "Hi", chatml("S", {}, "Hi"), false, false},
      {"think-chatml", "Hi", chatml("S", {}, "Hi") + block, true, true},
      {"think-chatml", "I wrote </think> myself", chatml("S", {}, "I wrote </think> myself"), true, false},
      {"odd-template", "Hi", chatml("S", {}, "Hi"), true, false},
      {"thinking-template", "Hi", chatml("S", {}, "Hi") + block, false, true},
  };
  LlamaCore core;
  for (const Case& c : cases) {
    ASSERT_TRUE(core.load(test::testModel(c.model), Backend::cpu)) << c.model;
    // Cleared after loading, so the two notes can only come from building this prompt.
    log.clear();
    EXPECT_EQ(core.buildPrompt("S", c.user, {}), c.expected) << c.model;
    EXPECT_EQ(log.has("I QwenEngine: no usable chat template in the gguf — falling back to ChatML"), c.fallbackNote)
        << c.model;
    EXPECT_EQ(log.has("I QwenEngine: thinking model detected — injected a closed think block"), c.thinkNote) << c.model;
  }
}

TEST_F(GenerationTest, HistoryAlternatesFromAUserTurn) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  // The third text is a question without an answer, so the expected prompt has two user turns in a
  // row: roles follow the position and are not evened out.
  const std::vector<std::string> history = {"first question", "first answer", "second question"};
  EXPECT_EQ(core.buildPrompt("S", "third", history), chatml("S", history, "third"));
  // The same turns through ChatML when the model has no template.
  ASSERT_TRUE(core.load(test::testModel("think-chatml"), Backend::cpu));
  EXPECT_EQ(core.buildPrompt("S", "third", history), chatml("S", history, "third") + "<think>\n\n</think>\n\n");
}

TEST_F(GenerationTest, PromptDecodingReusesTheCachedPrefix) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  // The expected length comes from the core's own tokenizer, so the counts below hold whatever way
  // the model splits the text.
  const auto tokens = core.tokenize(core.buildPrompt("Be brief.", "What time is it?", {}));
  const std::size_t n = tokens.size();
  ASSERT_GT(n, 10u);

  log.clear();
  EXPECT_TRUE(answer(core, "What time is it?", true).empty());
  EXPECT_TRUE(log.has(prefillNote(n, 0)));
  EXPECT_TRUE(log.has("I QwenEngine: prefill-only: prompt is in the KV cache, sampling nothing"));
  EXPECT_EQ(core.cachedTokens(), tokens);

  // The same prompt again: only the last token is decoded, for fresh logits.
  log.clear();
  answer(core, "What time is it?", true);
  EXPECT_TRUE(log.has(prefillNote(1, n - 1)));
  EXPECT_EQ(core.cachedTokens(), tokens);

  // After a short answer the cache holds the answer too; asking again removes it.
  LlamaCore::setTestMaxNewTokens(3);
  log.clear();
  answer(core, "What time is it?");
  EXPECT_TRUE(log.has(prefillNote(1, n - 1)));
  // Each of the three new tokens is decoded as well, the last one included, so the cache ends at n
  // + 3.
  EXPECT_EQ(core.cachedTokens().size(), n + 3);
  log.clear();
  answer(core, "What time is it?", true);
  EXPECT_TRUE(log.has(prefillNote(1, n - 1)));
  EXPECT_EQ(core.cachedTokens(), tokens);
}

TEST_F(GenerationTest, AStrictPrefixOfTheCacheIsCutBackToItsLastToken) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  const std::vector<std::string> history = {"Where am I?", "In the kitchen."};
  const auto longer = core.tokenize(core.buildPrompt("Be brief.", "And now?", history));
  const auto shorter = core.tokenize(core.buildPrompt("Be brief.", "Where am I?", {}));
  // The shorter prompt ends with an open assistant turn, and the longer one continues that same
  // turn with "In the kitchen." The texts alone do not settle it, because the tokens must also
  // split alike at that point.
  ASSERT_EQ(commonPrefix(longer, shorter), shorter.size()) << "precondition: a strict prefix";
  core.generate(
      "Be brief.", "And now?", history, [](const std::string&) {}, true);
  ASSERT_EQ(core.cachedTokens(), longer);

  log.clear();
  answer(core, "Where am I?", true);
  // All of the shorter prompt is cached already, yet reuse stops one token before its end, as the
  // last one has to be decoded again to sample from.
  EXPECT_TRUE(log.has(prefillNote(1, shorter.size() - 1)));
  EXPECT_EQ(core.cachedTokens(), shorter);
}

TEST_F(GenerationTest, LittleSharedPrefixDecodesTheRestInChunks) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  answer(core, "short", true);
  // Copied before the next prompt replaces the cache, because the overlap is measured against it.
  const auto first = core.cachedTokens();
  // Well over two batches of 512: a batch larger than the context's would not decode at all.
  const std::string user = "Summarise:" + words(1300);
  core.generate(
      "A different system text.", user, {}, [](const std::string&) {}, true);
  const auto tokens = core.tokenize(core.buildPrompt("A different system text.", user, {}));
  ASSERT_GT(tokens.size(), 2u * LlamaCore::N_BATCH);
  // The system texts differ, so the prompts share little more than the opening of the system turn.
  // Everything after that has to be decoded, in several batches.
  const std::size_t shared = commonPrefix(first, tokens);
  EXPECT_LT(shared, 5u);
  EXPECT_TRUE(log.has(prefillNote(tokens.size() - shared, shared)));
  EXPECT_EQ(core.cachedTokens(), tokens);
  EXPECT_FALSE(log.has("llama_decode failed"));
}

TEST_F(GenerationTest, ScriptedAnswerArrivesInWholeCharactersAndStopsAtEndOfGeneration) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("hello"), Backend::cpu));
  log.clear();
  // The emoji comes as four single-byte tokens and is delivered once it is whole.
  EXPECT_EQ(answer(core, "Say hello"), (std::vector<std::string>{"Hello", " world", "\xF0\x9F\x98\x80", "!"}));
  // Steps count from 0: Hello and world take 0 and 1, the four bytes of the emoji 2 to 5, the
  // exclamation mark 6, and the end token comes at 7. That makes seven text tokens but four
  // pieces.
  EXPECT_TRUE(log.has("I QwenEngine: EOG token reached at step 7"));
  EXPECT_TRUE(std::regex_search(LinkLog::text(), std::regex(R"(Generation complete: 4 pieces in \d+ ms on CPU)")));
}

TEST_F(GenerationTest, ThinkBlocksAreHiddenAndAnIncompleteTailIsFlushedAtTheEnd) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("thinker"), Backend::cpu));
  log.clear();
  // The model ends inside a character of several bytes. What was held back is released at the end
  // as one replacement character, so the text handed out stays valid UTF-8.
  EXPECT_EQ(answer(core, "Think first"), (std::vector<std::string>{"Sure", "\xEF\xBF\xBD"}));
  EXPECT_TRUE(log.has("EOG token reached at step 5"));
  EXPECT_TRUE(log.has("Generation complete: 1 pieces in"));  // the flushed tail is not counted
}

TEST_F(GenerationTest, WearersStopDuringThePrefillEndsWithoutAnErrorText) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  core.flags().setAbort(true);
  // Armed, a stop can break off a decode that is already running; the flag alone is looked at
  // between steps. Both are set before generate(), which must not clear them on entry.
  core.flags().setArmed(true);
  log.clear();
  EXPECT_TRUE(answer(core, "Summarise:" + words(600)).empty());
  EXPECT_TRUE(log.has("I QwenEngine: generation aborted by the wearer during the prefill"));
  // A decode that is broken off does not succeed either, so the stop has to be told apart from a
  // real failure.
  EXPECT_FALSE(log.has("llama_decode failed"));
  EXPECT_FALSE(log.has("Generation complete"));
}

TEST_F(GenerationTest, WearersStopBetweenStepsKeepsWhatWasDelivered) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("hello"), Backend::cpu));
  core.flags().setArmed(true);
  log.clear();
  // The stop is set while the first piece is being delivered. That piece stays with the caller,
  // and no further one may follow.
  auto pieces = answer(core, "Say hello", false, [&](const std::string&) { core.flags().setAbort(true); });
  EXPECT_EQ(pieces, std::vector<std::string>{"Hello"});
  // Armed, the stop also cuts the decode of the step that delivered the piece.
  EXPECT_TRUE(log.has("I QwenEngine: generation aborted by the wearer at step 0"));
  EXPECT_FALSE(log.has("EOG token reached"));
  EXPECT_FALSE(log.has("E QwenEngine: llama_decode failed"));
}

TEST_F(GenerationTest, AnUnarmedStopLetsThePrefillFinishAndSamplesNothing) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("hello"), Backend::cpu));
  core.flags().setAbort(true);
  log.clear();
  EXPECT_TRUE(answer(core, "Say hello").empty());
  EXPECT_TRUE(log.has("generation aborted by the wearer at step 0"));
  EXPECT_FALSE(log.has("during the prefill"));
  // The prompt was decoded in full before the stop was noticed, so it remains in the cache.
  EXPECT_FALSE(core.cachedTokens().empty());
}

TEST_F(GenerationTest, APromptLongerThanTheContextFailsWithTheFixedText) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  log.clear();
  // The error text arrives through the same callback as an answer would. A caller can tell them
  // apart only by the result of generate(), which is false here.
  EXPECT_EQ(answer(core, "Read this:" + words(4200)), std::vector<std::string>{"Error decoding prompt."});
  EXPECT_FALSE(answered) << "the failure text is no answer";
  EXPECT_TRUE(std::regex_search(
      LinkLog::text(), std::regex(R"(E QwenEngine: llama_decode failed on prompt evaluation \(rc -?[1-9]\d*\))")));
  EXPECT_LE(core.cachedTokens().size(), LlamaCore::N_CTX);
}

TEST_F(GenerationTest, TheOldestExchangesMakeRoomForThePromptAndTheAnswer) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("hello"), Backend::cpu));
  const std::string system = "Be brief.", user = "Say hello";
  auto tokens = [&](const std::vector<std::string>& history) {
    return core.tokenize(core.buildPrompt(system, user, history)).size();
  };
  // The prompt alone fitting is not enough: room for the longest permitted answer is set aside as
  // well.
  auto fits = [&](const std::vector<std::string>& history) {
    return tokens(history) + LlamaCore::MAX_NEW_TOKENS <= LlamaCore::N_CTX;
  };
  auto ask = [&](const std::vector<std::string>& history) {
    std::vector<std::string> pieces;
    log.clear();
    answered = core.generate(system, user, history, [&](const std::string& p) { pieces.push_back(p); });
    return test::joined(pieces);
  };
  const std::string hello = "Hello world\xF0\x9F\x98\x80!";
  // Looks for the token count in the log, which shows the size of the prompt that was really used
  // after dropping.
  auto prompted = [&](std::size_t n) { return log.has(" chars → " + std::to_string(n) + " tokens"); };

  // Twelve exchanges of about 200 tokens a text: thousands of tokens more than the context.
  std::vector<std::string> history;
  for (int i = 0; i < 12; ++i) {
    history.push_back("question " + std::to_string(i) + words(190));
    history.push_back("answer " + std::to_string(i) + words(210));
  }
  // Finds by trial the smallest number of exchanges to drop. Two texts go at a time, oldest first,
  // so a question is not kept without its answer and the history still starts with a user turn.
  std::size_t fewest = 0;
  while (!fits({history.begin() + static_cast<std::ptrdiff_t>(2 * fewest), history.end()})) ++fewest;
  // Keeps the case meaningful: several exchanges must go, and at least one must remain.
  ASSERT_GT(fewest, 2u);
  ASSERT_LT(fewest, 12u);
  EXPECT_EQ(ask(history), hello);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(log.has("I QwenEngine: dropped " + std::to_string(fewest) + " earlier exchange(s) to fit the context"));
  const std::vector<std::string> kept(history.begin() + static_cast<std::ptrdiff_t>(2 * fewest), history.end());
  EXPECT_TRUE(prompted(tokens(kept))) << "the prompt holds the newest exchanges whole";
  EXPECT_FALSE(log.has("llama_decode failed"));

  // One exchange that leaves the prompt inside the context but not the answer's room after it.
  std::vector<std::string> tight{"question", "answer"};
  // Pads the answer until the prompt is 100 tokens short of the context. It would decode as it
  // stands, but 100 is less than the room set aside for an answer, so the single exchange is
  // dropped and an empty history remains.
  tight[1] += words(static_cast<int>(LlamaCore::N_CTX - 100 - tokens(tight)));
  ASSERT_EQ(tokens(tight), LlamaCore::N_CTX - 100);
  EXPECT_EQ(ask(tight), hello);
  EXPECT_TRUE(log.has("I QwenEngine: dropped 1 earlier exchange(s) to fit the context"));
  EXPECT_TRUE(prompted(tokens({})));

  // A history that fits with the room is used whole and leaves no note.
  const std::vector<std::string> shortHistory(history.end() - 4, history.end());
  ASSERT_TRUE(fits(shortHistory));
  EXPECT_EQ(ask(shortHistory), hello);
  EXPECT_FALSE(log.has("earlier exchange(s)"));
  EXPECT_TRUE(prompted(tokens(shortHistory)));
}

TEST_F(GenerationTest, AStepThatNoLongerFitsTheContextEndsTheAnswer) {
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::cpu));
  // Fill the context to two tokens short of its end.
  std::string user = "Read this:";
  const auto base = core.tokenize(core.buildPrompt("Be brief.", user, {})).size();
  // Adds exactly the missing tokens, which leaves two free places. Steps 0 and 1 take them, so the
  // decode of step 2 is the one that fails.
  user += words(static_cast<int>(LlamaCore::N_CTX - 2 - base));
  ASSERT_EQ(core.tokenize(core.buildPrompt("Be brief.", user, {})).size(), LlamaCore::N_CTX - 2);
  log.clear();
  answer(core, user);
  EXPECT_TRUE(std::regex_search(LinkLog::text(),
                                std::regex(R"(E QwenEngine: llama_decode failed during step 2 \(rc -?[1-9]\d*\))")))
      << LinkLog::text();
  // Unlike a failure in the prompt, one in the middle of an answer still ends as a completed
  // generation, with the pieces delivered so far.
  EXPECT_TRUE(log.has("Generation complete"));
}

TEST_F(GenerationTest, FirstWholePromptOnTheGpuSettlesTheProbe) {
  facts.gpu(true);
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::gpu));
  ASSERT_FALSE(core.metalProven());
  log.clear();
  // Decoding the prompt is enough to prove the GPU; no token has to be sampled for it.
  answer(core, "hi", true);
  EXPECT_TRUE(core.metalProven());
  EXPECT_TRUE(log.has(prefillNote(core.cachedTokens().size(), 0, "Metal")));
  EXPECT_EQ(log.count("I Accel: Metal verdict: gpu"), 1);
  answer(core, "hi", true);
  // The second prompt runs on a GPU already proven, so the verdict must not be reported again.
  EXPECT_EQ(log.count("Metal verdict"), 1);
}

TEST_F(GenerationTest, PretendGpuNeverReportsAProbe) {
  // Set before load(), where the backend is chosen. With only a pretended GPU at work, nothing may
  // be stored that later decisions would rely on.
  LlamaCore::setTestPretendGpu(true);
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("chat"), Backend::gpu));
  answer(core, "hi", true);
  EXPECT_FALSE(log.has("Metal verdict"));
  EXPECT_FALSE(Accel::verdict());
}

TEST_F(GenerationTest, LeavingTheForegroundMovesTheAnswerToTheCpuAndItGoesOn) {
  facts.gpu(true);
  // A settled verdict keeps the probe out of this test, so the backend changes for one reason
  // only, the loss of the foreground.
  Accel::writeVerdict("gpu");
  Accel::watchAppState();
  LlamaCore core;
  ASSERT_TRUE(core.load(test::testModel("hello"), Backend::gpu));
  log.clear();
  const auto prompt = core.tokenize(core.buildPrompt("Be brief.", "Say hello", {}));
  auto pieces = answer(core, "Say hello", false, [&](const std::string& p) {
    // The app leaves the foreground while the first piece is being delivered, so the move falls
    // between two tokens of the same answer.
    if (p == "Hello") Application::shared().setState(AppState::background);
  });
  // The joined text shows that the replayed Hello is not delivered a second time and that nothing
  // is lost in the move.
  EXPECT_EQ(test::joined(pieces), "Hello world\xF0\x9F\x98\x80!");
  EXPECT_EQ(core.backend(), Backend::cpu);
  // The move replays the prompt and the first answer token.
  const std::string replay = std::to_string(prompt.size() + 1);
  EXPECT_TRUE(
      log.has("I QwenEngine: app left the foreground — moving the LLM to the CPU (replaying " + replay + " tokens)"));
  // Nothing is reused, because the CPU side starts with an empty cache and has to decode prompt
  // and answer so far from the beginning.
  EXPECT_TRUE(log.has(prefillNote(prompt.size() + 1, 0)));
  EXPECT_TRUE(log.has("on CPU in"));
}
