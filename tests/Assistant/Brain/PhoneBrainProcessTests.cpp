/*
 * Sends utterances through `process` and checks where each one stops or what it becomes: dropped
 * as unaddressed, as noise, as the wrong alphabet or as junk, or sent on as a line, a question or
 * a translation. Most tests call it on the test thread with no worker running, so results can be
 * read at once and queued work stays in its queue to be counted. `listening` and `room` set the
 * mode and then clear the log and the outbox, which lets a test compare them whole. The dump tests
 * also look at the files written beside this, their names, their contents and which old ones are
 * removed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "BrainFixture.h"
#include "Platform/Audio/WavFile.h"
#include "Platform/Storage/AppPaths.h"
#include "UnknownUser.h"

using namespace tavro;
using namespace tavro::test;

namespace fs = std::filesystem;

namespace {

// Builds a complete expected message. Whole dictionaries are compared, so a missing or extra field
// fails as well. Speaker -1 stands for a line without a speaker number.
Wire::Dict final(const std::string& text, int speaker, const std::string& lang) {
  return Wire::Dict{{"text", text}, {"speaker", speaker}, {"lang", lang}};
}

}  // namespace

class ProcessTest : public BrainTest {
 protected:
  // An assistant nobody else calls: every utterance goes through `process` on the test thread.
  void SetUp() override {
    // The base fixture is set up first, since `makeBrain` builds on it.
    BrainTest::SetUp();
    makeBrain(false);
  }
  // Opening the view is what lets speech without the wake name through in the assistant mode. Log
  // and outbox are cleared last, so they hold only what the test's own utterances cause.
  void listening() {
    brain->onHud(true);
    settleThreads();
    LinkLog::clear();
    outbox.clear();
  }
  void room(const std::string& mode, const std::string& target = "de", bool speakers = true) {
    // The session language is fixed to en, which is why lines without a reported language are
    // expected as en.
    brain->onMode(mode, "en", target, speakers);
    settleThreads();
    LinkLog::clear();
    outbox.clear();
  }
  std::vector<Wire::Dict> finals() { return outbox.of(Wire::FINAL); }
  // The debug switch on: the marker in Documents. The folder the dumps go to.
  static fs::path dumpOn() {
    fs::create_directories(AppPaths::documents());
    // The temporary stream closes at the end of the statement, so the marker is on disk before the
    // next utterance.
    std::ofstream(AppPaths::documents() / "asr_dump.on").put('1');
    return AppPaths::documents() / "asr_dump";
  }
};

TEST_F(ProcessTest, UnaddressedSpeechInTheAssistantModeIsDroppedBeforeAnythingElse) {
  dumpOn();
  // Sent without `listening()`, so the view is closed and no wake name was heard. 16000 samples
  // are the 1.0 s in the note.
  brain->process(samples(16000));
  EXPECT_EQ(brainLog(), (Lines{"I dropped 1.0 s: mode=cotavro and no wake word — nothing is addressed to the "
                               "assistant. (In translate/transcribe this would have been transcribed.)"}));
  EXPECT_TRUE(asr->calls().empty());
  EXPECT_FALSE(fs::exists(AppPaths::documents() / "asr_dump")) << "not dumped either";
  EXPECT_TRUE(outbox.all().empty());
}

TEST_F(ProcessTest, RoomNoiseGateOnThePeakBlockLevel) {
  listening();
  struct Case {
    std::vector<float> audio;
    bool passes;
    std::string line;  // the drop's note
  };
  // Levels are taken per block of 800 samples, 0.05 s. A clip of 0.049 s has 784 samples and no
  // whole block, so its peak is 0 however loud it is. The limit itself passes: 0.036 goes through
  // and 0.0359 does not, though the note rounds both to 0.036.
  const Case cases[] = {
      {level(0.049, 0.5f), false, "I dropped 0.0 s: room noise (peak 0.000 < 0.036)"},
      {level(1, 0.036f), true, ""},
      {level(1, 0.0359f), false, "I dropped 1.0 s: room noise (peak 0.036 < 0.036)"},
      {[] {
         // One loud block among quiet ones is enough.
         std::vector<float> v = level(2, 0.001f);
         // Samples 8000 to 8799 fill exactly one block, the eleventh, at a level of 0.04. An
         // average over the whole 2 s would be far below the limit.
         for (std::size_t i = 8000; i < 8800; ++i) v[i] = (i % 2) ? -0.04f : 0.04f;
         return v;
       }(),
       true, ""},
  };
  for (const Case& c : cases) {
    LinkLog::clear();
    const std::size_t before = asr->calls().size();
    brain->process(c.audio);
    // Whether the recogniser was called tells whether the gate let the audio pass.
    EXPECT_EQ(asr->calls().size() - before, c.passes ? 1u : 0u) << c.audio.size();
    if (!c.passes) {
      EXPECT_EQ(brainLog(), Lines{c.line});
    }
  }
}

TEST_F(ProcessTest, WithThePhoneMicrophoneTheGateIsRelativeToTheNoiseFloor) {
  // The phone microphone live in translate mode.
  shutDown();
  // The preference is set between two assistants, so the new one starts with it.
  phoneMicPreference(true);
  makeBrain();
  brain->onMode("translate", "en", "de", true);
  brain->onHud(true);
  clock->settle();
  ASSERT_TRUE(microphone->pushBuffer(std::vector<float>(320, 0.2f)));
  clock->settle();
  // The relative gate applies to the phone microphone, so the cases below mean nothing unless it
  // is live.
  ASSERT_TRUE(brain->peek().phoneMicLive);
  LinkLog::clear();

  auto floorAndPeak = [](float floor, float peak) {
    // Only the first of the 20 blocks is raised to `peak`, and the other 19 keep the floor where
    // it was.
    std::vector<float> v = level(1, floor);  // 20 blocks
    for (std::size_t i = 0; i < 800; ++i) v[i] = (i % 2) ? -peak : peak;
    return v;
  };
  struct Case {
    std::vector<float> audio;
    bool passes;
  };
  // The peak block has to stand about 7 times above the floor: 0.05 / 0.005 = 10 passes, 0.0349 /
  // 0.005 = 6.98 does not. An even 0.5 would clear the fixed limit of 0.036 with ease, but here it
  // is its own floor.
  const Case cases[] = {
      {level(1, 0.5f), false},                 // loud but even: ratio 1
      {floorAndPeak(0.005f, 0.05f), true},     // ratio 10
      {floorAndPeak(0.005f, 0.0349f), false},  // ratio just under 7
      {level(0.02, 0.5f), false},              // no whole block: peak 0
  };
  for (const Case& c : cases) {
    const std::size_t before = asr->calls().size();
    brain->process(c.audio);
    EXPECT_EQ(asr->calls().size() - before, c.passes ? 1u : 0u) << c.audio.size();
  }
}

TEST_F(ProcessTest, RecognitionFailuresAndEmptyTexts) {
  listening();
  // The failure concerns one utterance only: the assistant logs it and handles the next one as
  // usual.
  asr->failNext("out of memory");
  brain->process(samples(16000));
  EXPECT_EQ(brainLog(), (Lines{"E segment failed: out of memory"}));

  LinkLog::clear();
  // Blanks and tabs alone count as an empty text.
  asr->say(" \t ");
  brain->process(samples(16000));
  EXPECT_TRUE(brainLog().empty()) << "an empty text stops silently";

  // Changes only the language, to one whose recogniser is not installed. The view stays open, so
  // the utterance still gets as far as the recogniser.
  brain->onMode("cotavro", "sv", "", true);
  LinkLog::clear();
  brain->process(samples(16000));
  EXPECT_EQ(brainLog(), (Lines{"W no ASR for 'sv': sv not downloaded"}));
  EXPECT_TRUE(outbox.of(Wire::FINAL).empty());
}

TEST_F(ProcessTest, TheReportedLanguageDecidesTheAlphabetCheck) {
  room("transcribe");
  // Cyrillic text is judged against the session's en here, which is written in Latin letters, so
  // it is dropped.
  asr->say("привет мир");
  brain->process(samples(16000));
  EXPECT_TRUE(brainLogHas("I dropped \"привет мир\" — not in en's alphabet (the model guessed another language)"));
  EXPECT_TRUE(finals().empty());

  // The same text now passes, because the reported ru replaces en both in the alphabet check and
  // in the message sent.
  asr->setLanguage("ru");
  brain->process(samples(16000));
  EXPECT_TRUE(brainLogHas("I model heard ru (session en)"));
  EXPECT_EQ(finals(), (std::vector<Wire::Dict>{final("привет мир", -1, "ru")}));

  // Codes are compared without regard to case, and the line goes out with en in small letters.
  asr->setLanguage("EN");
  asr->say("hello there");
  brain->process(samples(16000));
  EXPECT_FALSE(brainLogHas("I model heard EN (session en)")) << "the same language in another case";
  EXPECT_EQ(finals().back(), final("hello there", -1, "en"));
}

TEST(PhoneBrainText, LatinScriptAndForeignLetters) {
  struct Lang {
    std::optional<std::string> code;
    bool latin;
  };
  // Case, a region suffix and stray dashes do not matter: "pt-BR" is judged as pt and "-nb-" as
  // nb. A missing or empty code is not taken for Latin.
  for (const Lang& l : std::vector<Lang>{{"pt-BR", true},
                                         {"EN", true},
                                         {"-nb-", true},
                                         {"ja", false},
                                         {"ru", false},
                                         {std::nullopt, false},
                                         {"", false}}) {
    EXPECT_EQ(PhoneBrain::latinScript(l.code), l.latin) << l.code.value_or("(none)");
  }
  struct Text {
    std::string text;
    bool foreign;
  };
  // Accented, full-width and rarer Latin letters are not foreign, nor is a combining accent after
  // its letter, nor are digits and signs. One letter of another script is enough, as in "mixed Ж".
  for (const Text& t : std::vector<Text>{{"café straße", false},
                                         {"ＡＢＣ ｘｙｚ", false},
                                         {"Ɐ ꞁ ẞ ɐ", false},
                                         {"e\u0301", false},
                                         {"42 % — !?", false},
                                         {"αβγ", true},
                                         {"mixed Ж", true},
                                         {"日本", true}}) {
    EXPECT_EQ(PhoneBrain::foreignLetters(t.text), t.foreign) << t.text;
  }
}

TEST_F(ProcessTest, JunkIsDroppedWithItsReason) {
  room("transcribe");
  asr->say("Thanks for watching!");
  brain->process(samples(16000));
  const Lines log = brainLog();
  // `back()` on an empty vector is undefined, so the test has to end here if nothing was logged.
  ASSERT_FALSE(log.empty());
  // `rfind` from position 0 tests for a prefix, which leaves the wording of the reason open.
  EXPECT_EQ(log.back().rfind("I dropped \"Thanks for watching!\" — ", 0), 0u) << log.back();
  EXPECT_TRUE(finals().empty());
}

TEST_F(ProcessTest, TheWakeNameAloneRearmsAndANameWithAQuestionAsksIt) {
  listening();
  asr->say("Ulvo.");
  brain->process(samples(16000));
  EXPECT_TRUE(brainLogHas("I \"Ulvo.\" is just the name — still listening"));
  // The clock has not moved since the utterance, so the new deadline can be compared exactly.
  EXPECT_EQ(brain->peek().armedUntil, PhoneBrain::now() + PhoneBrain::ARM_MS);
  EXPECT_TRUE(outbox.all().empty());

  asr->say("hey Ulvo what time is it");
  brain->process(samples(16000));
  // The greeting and the name are cut off, and only the rest is shown and asked.
  EXPECT_EQ(finals(), (std::vector<Wire::Dict>{final("what time is it", -1, "en")}));
  // The question stays queued because no worker takes it.
  EXPECT_EQ(brain->peek().askWork, 1);
  EXPECT_TRUE(brainLogStartsWith("I ASR[en 0 ms / 1.0 s]: \"what time is it\""));

  // The blanks around the name have to be trimmed, or "Nova" would not match it.
  brain->setWakeName("  Nova ");
  asr->say("Nova");
  brain->process(samples(16000));
  EXPECT_TRUE(brainLogHas("I \"Nova\" is just the name — still listening"));
}

TEST_F(ProcessTest, TheWakeTextHeardBackIsNotAQuestion) {
  listening();
  brain->onWake("Ulvo");
  settleThreads();
  // Not the exact name: a near match counts as the wake word too. That is decided after the line
  // has been sent, so it is shown but not queued as a question.
  asr->say("Hulvo");
  brain->process(samples(16000));
  EXPECT_EQ(finals().size(), 1u) << "the line is still shown";
  EXPECT_TRUE(
      brainLogHas("I \"Hulvo\" is the wake word itself — waiting for the question instead of asking the "
                  "model about it"));
  EXPECT_EQ(brain->peek().askWork, 0);
}

TEST_F(ProcessTest, ALiveLineRepeatedWithinEightSecondsIsNotSentAgain) {
  room("transcribe");
  asr->say("Good morning.");
  brain->process(samples(16000));
  // The utterances fall at 0, 3, 10 and 18 s. The one at 10 s is held back because the repeat at 3
  // s is only 7 s old, although the line sent is 10 s old. At 18 s exactly 8000 ms have passed and
  // the line goes out again, which makes two. The changed end mark does not make it a new line.
  clock->advance(3s);
  asr->say("Good morning!");
  brain->process(samples(16000));
  EXPECT_TRUE(brainLogHas("I same line as 3000 ms ago — not repeated"));
  clock->advance(7s);
  brain->process(samples(16000));
  EXPECT_TRUE(brainLogHas("I same line as 7000 ms ago — not repeated")) << "each repeat restarts the window";
  clock->advance(8s);
  brain->process(samples(16000));
  EXPECT_EQ(finals().size(), 2u);
}

TEST_F(ProcessTest, ALineAlreadyInTheTargetLanguageIsShownAsItsOwnTranslation) {
  // The target is written in capitals on purpose: it still counts as the session's en, and the
  // message returns it as it was given.
  room("translate", "EN");
  asr->say("see you tomorrow");
  brain->process(samples(16000));
  brain->process(samples(16000));
  EXPECT_EQ(finals().size(), 2u) << "no repeat test for these";
  const auto transl = outbox.of(Wire::TRANSL);
  ASSERT_EQ(transl.size(), 2u);
  EXPECT_EQ(
      transl[0],
      (Wire::Dict{
          {"text", "see you tomorrow"}, {"of", "see you tomorrow"}, {"src", "en"}, {"dst", "EN"}, {"speaker", -1}}));
  // Nothing is queued for translation, since the line already went out as its own.
  EXPECT_EQ(brain->peek().mtWork, 0);
}

TEST_F(ProcessTest, BacklogsDropTheirOldest) {
  room("translate");
  asr->sayInTurn({"one", "two", "three", "four", "five"});
  // Nothing empties the queue, so the fifth line meets four waiting ones and pushes out the
  // oldest.
  for (int i = 0; i < 5; ++i) brain->process(samples(16000));
  EXPECT_EQ(brain->peek().mtWork, 4);
  EXPECT_EQ(brainLogCount("W dropped a line from the translation backlog"), 1);

  brain->onMode("cotavro", "", "", true);
  brain->onHud(true);
  settleThreads();
  asr->sayInTurn({"first", "second", "third"});
  // The queue of questions is shorter: the third pushes out the first and two remain.
  for (int i = 0; i < 3; ++i) brain->process(samples(16000));
  EXPECT_EQ(brain->peek().askWork, 2);
  EXPECT_EQ(brainLogCount("W dropped an older question from the backlog"), 1);
}

TEST_F(ProcessTest, SpeakersAreNumberedInTheRoomModesFromPointEightSeconds) {
  room("transcribe");
  // One voice is used up per embedded utterance. The first two utterances are too short to take
  // any, so the three long ones get voices 0, 1 and 0, and the fourth entry is left for the new
  // session.
  voices->voices({voiceAxis(0), voiceAxis(1), voiceAxis(0), voiceAxis(1)});
  // The texts differ because the clock stands still, and a repeated line would not be sent.
  asr->sayInTurn({"a one", "a two", "a three", "a four", "a five", "a six"});
  brain->process(samples(8000));   // 0.5 s
  brain->process(samples(12800));  // 0.8 s: under the widened float 0.8
  // 12801 / 16000 is 0.80006 s, the shortest clip here that gets a speaker number.
  brain->process(samples(12801));
  brain->process(samples(16000));
  brain->process(samples(16000));
  std::vector<int> speakers;
  for (const auto& f : finals()) speakers.push_back(f["speaker"]);
  EXPECT_EQ(speakers, (std::vector<int>{-1, -1, 1, 2, 1}));
  EXPECT_EQ(voices->embedded(), 3);
  EXPECT_TRUE(brainLogStartsWith("I diarize 0 ms -> speaker -1"));

  brain->onMode("transcribe", "en", "de", true);  // the same mode: the book starts again
  brain->process(samples(16000));
  EXPECT_EQ(finals().back()["speaker"], 1) << "the second voice is the first of the new session";

  // With speakers off, even a clip of 1 s goes out without a number.
  brain->onMode("transcribe", "en", "de", false);
  brain->process(samples(16000));
  EXPECT_EQ(finals().back()["speaker"], -1);
}

TEST_F(ProcessTest, TheDumpWritesTheUtteranceAsHeardAndKeepsTheFortyNewest) {
  // Dump names are the time of day in the local zone, so the zone is fixed to make 090000_000
  // predictable.
  ScopedTimeZone utc("UTC");
  room("transcribe");
  const fs::path folder = dumpOn();

  std::vector<float> heard = samples(16000, 0.5f);
  heard[0] = 1.7f;     // clamped
  heard[1] = -1.2f;    // clamped
  heard[2] = 0.5001f;  // 16386.3 truncated
  heard[3] = -0.5001f;
  brain->process(heard);
  const fs::path first = folder / "090000_000.wav";
  ASSERT_TRUE(fs::exists(first));
  EXPECT_TRUE(brainLogHas("I ASR[en 0 ms / 1.0 s]: \"what time is it\" [090000_000.wav]"));
  std::ifstream in(first, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  // 44 bytes of header and 16000 samples of two bytes each.
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  const std::vector<unsigned char> header = {
      'R', 'I', 'F',  'F',  0x24, 0x7D, 0, 0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0,   0, 0,    1, 0,
      1,   0,   0x80, 0x3E, 0,    0,    0, 0x7D, 0,   0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0x7D, 0, 0};
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 44), header);
  const auto wav = readWav(first);
  ASSERT_TRUE(wav);
  // Values are limited to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and
  // is stored as 16383, and 1.7 becomes 32767.
  EXPECT_EQ((std::vector<std::int16_t>(wav->samples.begin(), wav->samples.begin() + 5)),
            (std::vector<std::int16_t>{32767, -32767, 16386, -16386, 16383}));

  // A noisy utterance is dumped too, and named in the note.
  clock->advance(1ms);
  brain->process(level(1, 0.01f));
  EXPECT_TRUE(brainLogHas("I dropped 1.0 s: room noise (peak 0.010 < 0.036) [090000_001.wav]"));
}

TEST_F(ProcessTest, TheDumpKeepsTheNewestByTimeAlsoAfterMidnight) {
  ScopedTimeZone utc("UTC");
  room("transcribe");
  const fs::path folder = dumpOn();
  fs::create_directories(folder);
  // Forty dumps of the evening before, the oldest first.
  const auto evening = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (int i = 0; i < 40; ++i) {
    const fs::path f = folder / ("2300" + std::to_string(10 + i) + "_000.wav");
    std::ofstream(f).put('x');
    fs::last_write_time(f, evening + std::chrono::minutes(i));
  }
  // Just after midnight: the new name sorts first of all.
  clock->advance(std::chrono::hours(15) + 5s);
  brain->process(samples(16000));
  EXPECT_TRUE(fs::exists(folder / "000005_000.wav")) << "the file just written stays";
  EXPECT_FALSE(fs::exists(folder / "230010_000.wav")) << "the oldest goes";
  EXPECT_TRUE(fs::exists(folder / "230011_000.wav"));
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  // 40 old files and the new one make 41, so exactly one has to go.
  EXPECT_EQ(files, 40);
}

// The folder takes files but cannot be listed (write and search rights, no read): the dump is
// written and named even though the old ones cannot be trimmed. As root the folder's rights do not
// count, so a child that became a user the system does not know, and who owns the home, runs it.
TEST_F(ProcessTest, TheDumpIsNamedWhenTheFolderCannotBeListedAfterTheWrite) {
  ScopedTimeZone utc("UTC");
  room("transcribe");
  const fs::path folder = dumpOn();
  fs::create_directories(folder);
  // With forty files in place, one more would call for trimming.
  for (int i = 0; i < 40; ++i) std::ofstream(folder / ("2300" + std::to_string(10 + i) + "_000.wav")).put('x');
  // Search right lets a file be reached by its known name, and write right lets one be created,
  // but listing needs the missing read right.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);

  // 0: named, written whole and nothing trimmed (the oldest would go had the listing worked).
  const auto dumpUnlisted = [&] {
    LinkLog::clear();
    brain->process(samples(16000));
    if (!brainLogHas("I ASR[en 0 ms / 1.0 s]: \"what time is it\" [090000_000.wav]")) return 11;
    struct stat written {};
    if (::stat((folder / "090000_000.wav").c_str(), &written) != 0 || written.st_size != 44 + 32000) return 12;
    if (!fs::exists(folder / "230010_000.wav")) return 13;
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(dumpUnlisted(), 0);
  } else {
    const uid_t stranger = unknownUser();
    ASSERT_EQ(::chown(home.path().c_str(), stranger, stranger), 0);
    // Root may list the folder in spite of its rights. `lchown` changes a link itself and not what
    // it points to.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), stranger, stranger), 0) << e.path();
    }
    // The block runs in a child process, so the test itself stays root. `_Exit` ends the child
    // without running destructors or exit handlers, which belong to the parent's fixture.
    EXPECT_EXIT(
        {
          if (!becomeUser(stranger)) std::_Exit(10);
          std::_Exit(dumpUnlisted());
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Gives the read right back, so that the folder can be listed and emptied again.
  fs::permissions(folder, fs::perms::owner_all);
}
