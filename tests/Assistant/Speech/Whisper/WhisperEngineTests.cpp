/*
 * Runs WhisperEngine on small scripted models and checks its text, log lines and errors. A test
 * lays out a pack in its temporary folder with makePack, opens it and transcribes a tone; the
 * scenario picks the encoder file, while decoder and tokenizer stay the same, so the encoder
 * steers which tokens come out. The last two tests need no models and check the byte map and the
 * token decoding directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Speech/Whisper/WhisperEngine.h"
#include "SpeechFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// The default length is one second at Whisper's 16 kHz.
std::vector<float> tone(std::size_t n = 16000) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

// The scenario's encoder is saved under the fixed name the engine opens. Existing files are
// replaced, so one test can switch scenarios in the same folder.
void makePack(const fs::path& dir, const std::string& scenario, const std::string& packJson = "{}") {
  copyFixture("whisper/encoder_" + scenario + ".onnx", dir / "encoder_model.onnx");
  copyFixture("whisper/decoder_model_merged.onnx", dir / "decoder_model_merged.onnx");
  copyFixture("whisper/tokenizer.json", dir / "tokenizer.json");
  writeText(dir / "pack.json", packJson);
}

class WhisperEngineTest : public ::testing::Test {
 protected:
  // Log lines outlive a test, so without this the counts would include earlier ones.
  void SetUp() override { LinkLog::clear(); }
  // Each call rewrites the pack and opens a new engine, so nothing carries over between scenarios
  // except the log.
  std::optional<std::string> run(const std::string& scenario, const std::string& packJson = "{}") {
    makePack(dir_.path(), scenario, packJson);
    auto engine = WhisperEngine::open(dir_.path(), 1);
    auto audio = tone();
    return engine->transcribe(audio, static_cast<std::int64_t>(audio.size()));
  }
  TempFolder dir_;
};

std::string letters(int n) {
  std::string s;
  // The remainder by 25 runs from "a" to "y" and never reaches "z"; 220 letters are eight full
  // runs and then "a" to "t".
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 25);
  return s;
}

}  // namespace

TEST_F(WhisperEngineTest, TranscribesThroughTheByteMap) {
  // " Hello", " w", "ö", "rld", then the euro sign split over two tokens, then a token whose CJK
  // character and plain space stand for no byte.
  EXPECT_EQ(run("text"),
            "Hello w\xC3\xB6rld \xE2\x82\xAC"
            "xy");
  const std::string open = "I WhisperEngine: open: 2 decoder layers, vocab 50365, ";
  EXPECT_EQ(countLinesStarting(open), 1);
  EXPECT_EQ(countLines("I Ort: opened whisper encoder (encoder_model.onnx, 1 threads)"), 1);
  EXPECT_EQ(countLines("I Ort: opened whisper decoder (decoder_model_merged.onnx, 1 threads)"), 1);
}

TEST_F(WhisperEngineTest, DecodingStops) {
  const std::pair<const char*, std::string> cases[] = {
      {"eot_first", ""},
      {"above_eot", "Hi"},       // any id from the end-of-text id up ends the text
      {"loop", "OK la"},         // " OK", " la" x3: cut back to one copy
      {"budget", letters(220)},  // no end token: 220 steps
  };
  for (const auto& [scenario, text] : cases) {
    SCOPED_TRACE(scenario);
    // The result must hold a value: with the end token first it is an empty string, not nullopt.
    EXPECT_EQ(run(scenario), text);
  }
}

TEST_F(WhisperEngineTest, PromptAndEndTokenComeFromPackJson) {
  // The scripted first token is the sum of the prompt ids modulo the vocabulary.
  EXPECT_EQ(run("prompt"), "prompt");  // 50258 + 50279 + 50360 + 50364 -> " prompt"
  // All four prompt ids are replaced; their sum is below the vocabulary size, so the modulo leaves
  // 24, the token for "y".
  EXPECT_EQ(run("prompt", R"({"sot":3,"lang":5,"task":7,"notimestamps":9})"), "y");  // 24
  // With the end of text at 30 the euro sign's second half already stops; its lone first byte
  // is repaired.
  EXPECT_EQ(run("text", R"({"eot":30})"), "Hello w\xC3\xB6rld \xEF\xBF\xBD");
}

TEST_F(WhisperEngineTest, MelBandsAndCacheGeometryFollowPackJson) {
  makePack(dir_.path(), "text_80");
  auto audio = tone();
  const auto n = static_cast<std::int64_t>(audio.size());
  // The empty pack.json keeps the default band count, which the 80-band encoder refuses, so the
  // error comes from ONNX Runtime and not from the pack check.
  EXPECT_THROW(WhisperEngine::open(dir_.path(), 1)->transcribe(audio, n), ::Ort::Exception);  // 128 bands
  EXPECT_EQ(run("text_80", R"({"mels":80})"),
            "Hello w\xC3\xB6rld \xE2\x82\xAC"
            "xy");
  // 4 x 96 also gives the 384-wide output, and a whole number written as 96.0 is accepted.
  EXPECT_EQ(run("text", R"({"heads":4,"head_dim":96.0})"),
            "Hello w\xC3\xB6rld \xE2\x82\xAC"
            "xy");
  makePack(dir_.path(), "text", R"({"heads":8})");  // 8 x 64 does not fit the 384-wide output
  EXPECT_THROW(WhisperEngine::open(dir_.path(), 1)->transcribe(audio, n), ::Ort::Exception);
}

TEST_F(WhisperEngineTest, PackJsonIsCheckedAtOpen) {
  struct Case {
    const char* json;
    std::string error;
  };
  // A null json stands for a missing file, which must give the same error as malformed JSON or a
  // top level that is not an object.
  const Case cases[] = {
      {nullptr, "unreadable pack.json in "},
      {"[1]", "unreadable pack.json in "},
      {"{", "unreadable pack.json in "},
      {R"({"head_dim":0})", "pack.json: head_dim 0 is out of range"},
      {R"({"head_dim":-3,"heads":2})", "pack.json: head_dim -3 is out of range"},
      {R"({"heads":0})", "pack.json: heads 0 is out of range"},
      {R"({"mels":0})", "pack.json: mels 0 is out of range"},
      {R"({"mels":100000})", "pack.json: mels 100000 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "none");
    makePack(dir_.path(), "text", c.json ? c.json : "");
    // The folder is shared by all the cases, so the file must be removed explicitly.
    if (!c.json) fs::remove(dir_.path() / "pack.json");
    try {
      WhisperEngine::open(dir_.path(), 1);
      ADD_FAILURE();
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "UlvoAsr");
      std::string expected = c.error;
      // The folder is only known at run time, so texts ending in " in " are completed here.
      if (expected.ends_with(" in ")) expected += dir_.path().string();
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // No case got as far as opening a model: pack.json is checked first.
  EXPECT_EQ(countLinesStarting("I Ort: opened"), 0);
}

TEST_F(WhisperEngineTest, ClosedEngine) {
  makePack(dir_.path(), "text");
  auto engine = WhisperEngine::open(dir_.path(), 1);
  EXPECT_FALSE(engine->partialsAffordable());
  EXPECT_FALSE(engine->lastLanguage());
  engine->close();
  auto audio = tone();
  // Zero samples return an empty text even after close, so the length is looked at before the
  // closed state.
  EXPECT_EQ(engine->transcribe(audio, 0), "");
  try {
    engine->transcribe(audio, 10);
    ADD_FAILURE();
  } catch (const DomainError& e) {
    EXPECT_STREQ(e.what(), "whisper engine is closed");
  }
}

TEST_F(WhisperEngineTest, IsPackNeedsAllFourFiles) {
  EXPECT_FALSE(WhisperEngine::isPack(std::nullopt));
  makePack(dir_.path(), "text");
  EXPECT_TRUE(WhisperEngine::isPack(dir_.path()));
  for (const char* name : {"pack.json", "encoder_model.onnx", "decoder_model_merged.onnx", "tokenizer.json"}) {
    SCOPED_TRACE(name);
    fs::path file = dir_.path() / name;
    fs::rename(file, dir_.path() / "aside");
    EXPECT_FALSE(WhisperEngine::isPack(dir_.path()));
    // A folder under the right name must not pass for the file, so mere existence is not enough.
    fs::create_directory(file);
    EXPECT_FALSE(WhisperEngine::isPack(dir_.path()));
    fs::remove(file);
    // Putting the file back leaves the pack whole, so the next round lacks just its own file.
    fs::rename(dir_.path() / "aside", file);
  }
}

TEST(WhisperByteMap, InvertsTheByteToUnicodeTable) {
  // The table is indexed by UTF-16 code unit and gives the byte it stands for, or -1.
  const auto& table = WhisperEngine::BYTE_OF();
  int identity = 0, moved = 0;
  for (int u = 0; u < 65536; ++u) {
    if (table[static_cast<std::size_t>(u)] < 0) continue;
    (table[static_cast<std::size_t>(u)] == u ? identity : moved)++;
    if (table[static_cast<std::size_t>(u)] != u) {
      EXPECT_TRUE(u >= 256 && u <= 323) << u;
    }
  }
  // 188 + 68 = 256, as many entries as there are byte values.
  EXPECT_EQ(identity, 188);
  EXPECT_EQ(moved, 68);
  // Moved bytes take code units from 256 up in byte order: 0 to 32 fill 256 to 288, 127 to 160
  // fill 289 to 322, and 173 gets 323.
  EXPECT_EQ(table[0x100], 0);     // byte 0 is the first moved one
  EXPECT_EQ(table[0x120], 0x20);  // the space
  EXPECT_EQ(table[323], 173);     // the soft hyphen is the last
  EXPECT_EQ(table[0x20], -1);
  EXPECT_EQ(table[324], -1);
  EXPECT_EQ(table['!'], '!');
}

TEST(WhisperDecode, SkipsWhatHasNoTextAndJoinsBytesFirst) {
  std::vector<std::optional<std::string>> vocab{
      "\xC4\xA0"
      "a",
      "\xC3\x83", "\xC2\xA9", std::nullopt, "b"};
  // The new slots are holes, which leaves id 10 as the only one with text beyond the first five.
  vocab.resize(12);
  vocab[10] = "reserved";
  std::vector<std::int32_t> ids{0, -1, 1, 2, 3, 99, 4, 10};
  // "Ġa" is " a"; "Ã" and "©" are the two bytes of "é".
  EXPECT_EQ(WhisperEngine::decode(vocab, ids, 8, 10),
            " a\xC3\xA9"
            "b");
  // Raising the limit to 11 lets id 10 in.
  EXPECT_EQ(WhisperEngine::decode(vocab, ids, 8, 11),
            " a\xC3\xA9"
            "breserved");
  EXPECT_EQ(WhisperEngine::decode(vocab, ids, 1, 10), " a");
  // A count beyond the list is cut to its eight ids.
  EXPECT_EQ(WhisperEngine::decode(vocab, ids, 100, 10),
            " a\xC3\xA9"
            "b");
}
