/*
 * Puts questions to the assistant with a scripted language model and compares what reaches the
 * glasses, the prompt and the remembered conversation. Most tests call answer() straight on a
 * brain whose workers are not started, so the outbox can be read as soon as the call returns. The
 * cancelling test needs a second thread to interrupt, so it starts a full brain and steers it with
 * a gate. Time comes from a test clock, which makes the history limits exact.
 */
#include "BrainFixture.h"
#include "Platform/Calendar/ScriptedEventStore.h"
#include "Platform/Strings/S.h"

using namespace tavro;
using namespace tavro::test;

namespace {

Wire::Dict answerPiece(const std::string& text, bool done) {
  return Wire::Dict{{"text", text}, {"done", done}};
}

}  // namespace

// Builds the brain without starting it and empties the log afterwards, so that later log checks
// see just what the test itself causes.
class AnswerTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    makeBrain(false);
    LinkLog::clear();
  }
  // What the glasses got for one answer: the ANSWER pieces and the ACTs, in order.
  std::vector<Wire::Dict> reply(const std::vector<std::string>& pieces) {
    // Starts from an empty outbox, so a test can call this repeatedly and get one answer at a
    // time.
    outbox.clear();
    llm->answers({pieces});
    brain->answer("question");
    std::vector<Wire::Dict> out;
    for (const auto& m : outbox.all()) {
      Wire::Dict d = m.body;
      // Marks a command, since the body alone does not tell its op. Messages of other ops are kept
      // too and would make the comparison fail.
      if (m.op == Wire::ACT) d["act"] = true;
      out.push_back(d);
    }
    return out;
  }
};

// Text goes out at the end of a sentence or where a tag begins, trimmed of outer spaces. The last
// ANSWER has done set and carries whatever tail is left: "Sure thing. Ten" + " past" sends "Sure
// thing." at once and "Ten past" with done. A command follows the done piece, even when its tag
// arrives in two parts. From a "<" on, nothing is shown, so an unfinished tag is not seen by the
// wearer.
TEST_F(AnswerTest, AnswersStreamAtFlushPointsAndEndWithDone) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<Wire::Dict> sent;
  };
  const Wire::Dict ACT_PHOTO{{"id", "photo"}, {"act", true}};
  const Case cases[] = {
      {"two sentences",
       {"It is ", "ten.", " Have a", " nice day."},
       {answerPiece("It is ten.", false), answerPiece("Have a nice day.", false), answerPiece("", true)}},
      {"a tail without an end mark",
       {"Sure thing. Ten", " past"},
       {answerPiece("Sure thing.", false), answerPiece("Ten past", true)}},
      {"a tag at the end",
       {"Taking a photo.", " <<photo>>"},
       {answerPiece("Taking a photo.", false), answerPiece("", true), ACT_PHOTO}},
      {"text before a tag goes out at once",
       {"Okay <<ph", "oto>>"},
       {answerPiece("Okay", false), answerPiece("", true), ACT_PHOTO}},
      {"apps open the drawer",
       {"Here. <<apps>>"},
       {answerPiece("Here.", false), answerPiece("", true), Wire::Dict{{"id", "drawer"}, {"act", true}}}},
      {"an app by name",
       {"Opening maps <<open Maps>>"},
       {answerPiece("Opening maps", false), answerPiece("", true),
        Wire::Dict{{"id", "open"}, {"arg", "Maps"}, {"act", true}}}},
      {"a lone < ends what is shown", {"It is 5 < 7 today."}, {answerPiece("It is 5", false), answerPiece("", true)}},
      {"an unfinished tag", {"Bye <<clo"}, {answerPiece("Bye", false), answerPiece("", true)}},
      {"nothing at all", {}, {answerPiece("", true)}},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.pieces), c.sent) << c.what;
}

// A tag is matched against the offered actions, and an unknown one is logged and dropped. Later
// tags do not replace it: after wipe_phone, photo is ignored as well, leaving the two ANSWER
// pieces and no ACT.
TEST_F(AnswerTest, OnlyTheOfferedActionsBecomeCommands) {
  EXPECT_EQ(reply({"Done. <<wipe_phone>>"}),
            (std::vector<Wire::Dict>{answerPiece("Done.", false), answerPiece("", true)}));
  EXPECT_TRUE(brainLogHas("I model action not offered: wipe_phone — dropped"));
  // Only the first tag counts, allowed or not.
  EXPECT_EQ(reply({"Done. <<wipe_phone>> <<photo>>"}).size(), 2u);
  EXPECT_EQ(reply({"Bye! <<close>> <<wipe_phone>>"}).back(), (Wire::Dict{{"id", "close"}, {"act", true}}));
  EXPECT_TRUE(brainLogHas("I model action: close"));
  reply({"<<open Maps>>"});
  EXPECT_TRUE(brainLogHas("I model action: open \"Maps\""));
}

// The explanation is a single piece with done set, so the glasses are not left waiting for more.
TEST_F(AnswerTest, WithoutAModelTheWearerIsToldWhy) {
  modelFile.reset();
  EXPECT_EQ(reply({"never"}), (std::vector<Wire::Dict>{answerPiece(S::t("no_llm_installed"), true)}));
  modelFile = "/models/Qwen2.5-0.5B-Instruct-Q4_0.gguf";
  llm->setLoads(false);
  EXPECT_EQ(reply({"never"}), (std::vector<Wire::Dict>{answerPiece(S::t("llm_would_not_load"), true)}));
  // One load, from the second question: without a model file none was tried.
  EXPECT_EQ(llm->loads().size(), 1u);
  llm->setLoads(true);
  reply({"Now."});
  // A failed load is not held against later questions.
  EXPECT_EQ(llm->loads().size(), 2u) << "the next question loads again";
  // The comparisons above would also pass if the lookup gave back the bare key, so both texts must
  // differ from their keys.
  EXPECT_NE(S::t("no_llm_installed"), "no_llm_installed");
  EXPECT_NE(S::t("llm_would_not_load"), "llm_would_not_load");
}

// Four questions, one for each calendar state: access denied, a question that is not about plans,
// access with nothing scheduled, and one event. The calendar note is appended to the user text,
// while the date goes into the system prompt. UTC is fixed because both are written in local time.
TEST_F(AnswerTest, ThePromptCarriesTodayAndTheCalendarWhenAsked) {
  ScopedTimeZone utc("UTC");
  auto calendar = std::make_shared<ScriptedEventStore>(CalendarAccess::denied);
  PhoneCalendar::setStoreForTesting(calendar);
  llm->answers({{"Fine."}});
  brain->answer("what is on my calendar");
  brain->answer("how are you");
  calendar->setAccess(CalendarAccess::fullAccess);
  brain->answer("anything on tomorrow");
  CalendarEvent dentist;
  dentist.start = localTime(2026, 1, 16, 14, 30);
  dentist.end = localTime(2026, 1, 16, 15, 0);
  dentist.title = "Dentist";
  calendar->setEvents({dentist});
  brain->answer("do i have plans");

  const auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].system, PhoneBrain::SYSTEM_PROMPT + "\nToday is Thursday 15 January 2026.");
  EXPECT_EQ(calls[0].user,
            "what is on my calendar\n\n[Calendar: no access — calendar permission not granted on the phone]");
  // Access is still denied here, but an unrelated question gets no note about it.
  EXPECT_EQ(calls[1].user, "how are you");
  EXPECT_EQ(calls[2].user, "anything on tomorrow\n\n[The wearer's calendar, next 14 days:\nnothing scheduled\n]");
  EXPECT_EQ(calls[3].user,
            "do i have plans\n\n[The wearer's calendar, next 14 days:\nFri 16 Jan 14:30-15:00: Dentist\n]");
}

// An exchange is two entries, so twelve make 24. The thirteen questions before "next" are one too
// many, and the oldest pair goes as a unit, keeping questions at even places. Both sides are
// stored trimmed.
TEST_F(AnswerTest, TheHistoryKeepsTwelveExchangesAndForgetsAfterTenQuietMinutes) {
  llm->answers({{"  an answer  "}});
  for (int i = 1; i <= 13; ++i) brain->answer(" question " + std::to_string(i));
  brain->answer("next");
  std::vector<std::string> history = llm->calls().back().history;
  ASSERT_EQ(history.size(), 24u);
  EXPECT_EQ(history[0], "question 2") << "the 13th exchange pushed out the first";
  EXPECT_EQ(history[1], "an answer");

  clock->advance(std::chrono::milliseconds(PhoneBrain::HISTORY_IDLE_MS));
  brain->answer("still there?");
  EXPECT_EQ(llm->calls().back().history.size(), 24u) << "exactly ten minutes is not over ten";
  // One millisecond past the limit since the last exchange empties the history before the prompt
  // is built.
  clock->advance(std::chrono::milliseconds(PhoneBrain::HISTORY_IDLE_MS) + 1ms);
  brain->answer("hello again");
  EXPECT_TRUE(llm->calls().back().history.empty());
  EXPECT_TRUE(brainLogHas("I last exchange was over 10 min ago — starting a fresh conversation"));
}

// An exchange needs both sides: a blank answer or a missing question drops the pair, so that the
// roles in the history keep alternating.
TEST_F(AnswerTest, RememberedExchangesJoinTheHistoryUnlessEmpty) {
  brain->onRemembered("what time is it", "  ");
  brain->onRemembered(std::nullopt, "ten");
  brain->onRemembered(" set a timer ", " Done. ");
  EXPECT_EQ(brain->peek().conversation, (Lines{"set a timer", "Done."}));
  llm->answers({{"<<photo>>"}});
  brain->answer("take a photo");
  EXPECT_EQ(brain->peek().conversation, (Lines{"set a timer", "Done.", "take a photo", "<<photo>>"}))
      << "the whole answer, tags included";
  llm->answers({{""}});
  brain->answer("hm");
  EXPECT_EQ(brain->peek().conversation.size(), 4u) << "an empty answer is not remembered";
}

// The engine reports a failure as text. The wearer sees it like any answer, but in the history it
// would be fed back to the model as something it had said.
TEST_F(AnswerTest, AFailureOfTheEngineReachesTheGlassesButIsNotRemembered) {
  brain->onRemembered("first", "one");
  for (const char* text : {"Error decoding prompt.", "Error: Neural model not loaded."}) {
    outbox.clear();
    llm->fails(text);
    brain->answer("and now?");
    EXPECT_EQ(outbox.of(Wire::ANSWER), (std::vector<Wire::Dict>{answerPiece(text, false), answerPiece("", true)}))
        << text;
  }
  // Neither the error nor the question that led to it is kept.
  EXPECT_EQ(brain->peek().conversation, (Lines{"first", "one"}));
  llm->answers({{"Fine."}});
  brain->answer("again");
  EXPECT_EQ(brain->peek().conversation, (Lines{"first", "one", "again", "Fine."}));
}

// Texts are trimmed before they are measured, so 2000 units with a space on each side pass without
// a warning. Units are those of UTF-16: 1999 letters, a pair and one more letter make 2002, and
// the cut steps back to 1999 to keep the pair whole.
TEST_F(AnswerTest, RememberedTextsAreCutToTwoThousandUnits) {
  const std::string x2000(2000, 'x');
  // A character outside the basic plane takes two units: the cut does not split it.
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    std::string question, answer;
    Lines kept;
    Lines warnings;
  } cases[] = {
      {"exactly the limit", x2000, " " + x2000 + " ", {x2000, x2000}, {}},
      {"a long answer",
       "story?",
       std::string(61440, 'a'),
       {"story?", std::string(2000, 'a')},
       {"W remembered text cut from 61440 to 2000 units"}},
      {"a long question", x2000 + "yz", "ok", {x2000, "ok"}, {"W remembered text cut from 2002 to 2000 units"}},
      {"half a pair at the cut",
       "q",
       std::string(1999, 'b') + emoji + "c",
       {"q", std::string(1999, 'b')},
       {"W remembered text cut from 2002 to 1999 units"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the previous case's exchange would still be in the conversation.
    brain->forgetConversation();
    LinkLog::clear();
    brain->onRemembered(c.question, c.answer);
    EXPECT_EQ(brain->peek().conversation, c.kept);
    Lines warnings;
    for (const std::string& line : brainLog()) {
      if (line.rfind("W ", 0) == 0) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, c.warnings);
  }
  // The model's own answers are held to the same bound.
  brain->forgetConversation();
  llm->answers({{std::string(2500, 'z')}});
  brain->answer("long?");
  EXPECT_EQ(brain->peek().conversation, (Lines{"long?", std::string(2000, 'z')}));
}

// Replaces the idle brain with a started one, because the cancel has to arrive while a worker is
// inside the answer. The model is held after its first piece, cancelled there and then released,
// so the order does not depend on timing.
TEST_F(AnswerTest, CancellingStopsTheAnswerWithoutATailOrAMemory) {
  shutDown();
  makeBrain();
  brain->onHud(true);
  llm->holdBefore(1);
  llm->answers({{"First part.", " Second part.", " <<photo>>"}});
  brain->enqueue(samples(16000));
  ASSERT_TRUE(llm->gate().waitArrived(1));
  brain->onCancel();
  llm->gate().open();
  // Waits for the worker to be done with the question, so that a late piece would already be in
  // the outbox.
  ASSERT_TRUE(outbox.waitFor(Wire::STATE, 4));
  // What was sent before the cancel stands; no closing piece with done follows.
  EXPECT_EQ(outbox.of(Wire::ANSWER), (std::vector<Wire::Dict>{answerPiece("First part.", false)}));
  EXPECT_EQ(outbox.count(Wire::ACT), 0u);
  EXPECT_TRUE(brain->peek().conversation.empty());
  EXPECT_TRUE(brainLogHas("I answer cancelled — not sending the partial tail"));
  EXPECT_EQ(llm->aborts(), 1);
}
