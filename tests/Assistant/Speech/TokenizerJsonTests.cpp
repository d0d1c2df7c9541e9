/*
 * Feeds short JSON texts to TokenizerJson::idTable and checks the resulting table, the failure
 * texts and the memory used. Most tests go through table, which returns one slot per id, or error,
 * which turns a ParseError into its text. Reported offsets count bytes in the whole document, so
 * the expected ones depend on the wrapping that withVocab puts around a vocabulary.
 */
#include <gtest/gtest.h>

#include "AllocationMeter.h"
#include "Assistant/Speech/TokenizerJson.h"
#include "Base/Bytes.h"

using namespace tavro;

namespace {

using Table = std::vector<std::optional<std::string>>;

// The result is indexed by id, with nullopt for an id that no token names. A ParseError passes
// through to the caller.
Table table(const std::string& json, bool includeAdded = false) {
  return TokenizerJson::idTable(toBytes(json), includeAdded);
}

// Only ParseError becomes text; another exception fails the test. "no error" makes an unexpected
// success show up in the comparison.
std::string error(const std::string& json, bool includeAdded = false) {
  try {
    table(json, includeAdded);
  } catch (const TokenizerJson::ParseError& e) {
    return e.description();
  }
  return "no error";
}

// The extra members land after the closed model object, so rest has to begin with its own comma.
std::string withVocab(const std::string& vocab, const std::string& rest = "") {
  return R"({"model":{"type":"BPE","vocab":)" + vocab + "}" + rest + "}";
}

}  // namespace

TEST(TokenizerJsonTest, VocabularyAndAddedTokensFillTheTable) {
  // The length is the largest id plus one, and the unused id 1 stays a hole.
  EXPECT_EQ(table(withVocab(R"({"a":0,"b":2})")), (Table{"a", std::nullopt, "b"}));
  // When two tokens claim one id, the later one wins.
  EXPECT_EQ(table(withVocab(R"({"a":1,"b":1})")), (Table{std::nullopt, "b"}));
  std::string added = withVocab(R"({"a":0,"b":1,"c":2})",
                                R"(,"added_tokens":[{"id":5,"content":"X","normalized":false},{"id":1,"content":"Y"},)"
                                R"({"content":"no id"},{"id":4}])");
  // Ids 4 and 5 still lengthen the table when added tokens are left out.
  EXPECT_EQ(table(added, false), (Table{"a", "b", "c", std::nullopt, std::nullopt, std::nullopt}));
  // "Y" replaces the vocabulary's "b". Id 4 has no content and becomes an empty string rather than
  // a hole, while the entry without an id is ignored.
  EXPECT_EQ(table(added, true), (Table{"a", "Y", "c", std::nullopt, "", "X"}));
  EXPECT_EQ(table(withVocab(R"({"a":0})", R"(,"added_tokens":null)")), (Table{"a"}));
  // Repeated members accumulate; the rest of the document is passed over unread.
  std::string spread = R"({"normalizer":{"x":[1,{"y":"}"}]},"model":{"vocab":{"a":0}},"merges":["a b"],)"
                       R"("model":{"merges":[[1,2],[]],"vocab":{"b":1}},"decoder":null} trailing {[)";
  // The brace inside the string "}" must not close an object, and text after the document's last
  // brace is not read.
  EXPECT_EQ(table(spread), (Table{"a", "b"}));
}

TEST(TokenizerJsonTest, NumbersAndIds) {
  // Fractions are cut off: 3.9 becomes id 3, which needs four slots.
  EXPECT_EQ(table(withVocab(R"({"a":3.9})")).size(), 4u);
  EXPECT_EQ(table(withVocab(R"({"a":3e0})")).size(), 4u);
  // A negative id is dropped without an error.
  EXPECT_EQ(table(withVocab(R"({"a":-1,"b":0})")), (Table{"b"}));
  EXPECT_EQ(table(withVocab(R"({"a":+2})")).size(), 3u);
  // Ids far past any vocabulary are refused instead of sizing the table.
  std::string big = withVocab(R"({"a":4194305})");
  EXPECT_EQ(error(big), "token id 4194305 too large at byte " + std::to_string(big.find("4194305")));
  std::string bigAdded = withVocab(R"({"a":1})", R"(,"added_tokens":[{"id": 9000000000}])");
  // The limit applies to added tokens even though this call does not ask for them, and the message
  // keeps an id too large for 32 bits intact.
  EXPECT_EQ(error(bigAdded), "token id 9000000000 too large at byte " + std::to_string(bigAdded.find("9000")));
  // withVocab appends two closing braces, so two bytes before the end is where the value will
  // start: the prefix takes 31 bytes and {"a": five more, giving 36.
  const std::size_t at = withVocab(R"({"a":)").size() - 2;
  // 1e400 overflows a double and the 20-digit number overflows 64 bits, so both count as no number
  // instead of as an id that is too large.
  for (const char* bad : {R"("3")", "1e400", "12345678901234567890", "1.2.3", "--5", "true", "null", "[1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error(withVocab(std::string(R"({"a":)") + bad + "}")), "not a number at byte " + std::to_string(at));
  }
}

TEST(TokenizerJsonTest, ATinyFileCannotSizeTheTableByAnIdItNames) {
  const std::string json = R"({"model":{"vocab":{"a":4194304}}})";
  ASSERT_EQ(json.size(), 33u);
  const Bytes data = toBytes(json);
  std::size_t largest = 0, total = 0;
  {
    test::AllocationMeter meter;
    // Called directly because table's vector would need a real slot for each of the 4194305 ids.
    auto t = TokenizerJson::idTable(data, true);
    // The readings are taken before the checks, so allocations made by the checks do not count.
    largest = meter.largest();
    total = meter.total();
    // The table still spans the id, as the rule says; only what it holds takes memory.
    EXPECT_EQ(t.size(), 4194305u);
    EXPECT_EQ(t[4194304], "a");
    EXPECT_EQ(t[7], std::nullopt);
  }
  // Even one byte per slot would need 4 MiB, so a table laid out flat breaks both limits.
  EXPECT_LT(largest, 64u << 10);
  EXPECT_LT(total, 1u << 20);
}

TEST(TokenizerJsonTest, StringEscapes) {
  struct Case {
    std::string escaped, text;
  };
  // A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
  // U+1F600. A lone half or an invalid byte becomes U+FFFD, the "A" after a lone half survives,
  // and an unknown escape yields its own letter.
  const Case cases[] = {
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ude00)", "\xEF\xBF\xBD"},
      {R"(\/)", "/"},
      {R"(\q)", "q"},
      {R"(\"\\\n\t\r\b\f)", "\"\\\n\t\r\b\f"},
      {"raw\x01\n\xFF", "raw\x01\n\xEF\xBF\xBD"},
      {R"(\u004A\u004a)", "JJ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    Table t = table(withVocab("{\"" + c.escaped + "\":0}"));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], c.text);
  }
}

TEST(TokenizerJsonTest, FailureTexts) {
  struct Case {
    std::string json, error;
    std::string marker;  // where the reported offset points, when the text has one
  };
  const Case cases[] = {
      {"", "expected '{' at byte ", ""},
      {"\xEF\xBB\xBF{}", "expected '{' at byte ", "\xEF"},
      {"  [", "expected '{' at byte ", "["},
      {R"({"model":{"vocab":{}}})", "tokenizer.json has no model.vocab", ""},
      {R"({"other":1})", "tokenizer.json has no model.vocab", ""},
      {R"({"model":{"vocab":["a",0]}})", "expected '{' at byte ", "["},
      {R"({"model":{"vocab":{"a":0, }}})", "expected '\"' at byte ", "}}}"},
      {R"({"model":{"vocab":{"a":0}},"added_tokens":[{"id":1},]})", "expected '{' at byte ", "]}"},
      {R"({"model":{"vocab":{"a" 0}}})", "expected ':' at byte ", "0"},
      {R"({"model":{"vocab":{"a":0})", "expected '}' at byte ", "END"},
      {R"({"model":{"vocab":{"abc)", "unterminated string", ""},
      {R"({"x":"abc)", "unterminated string", ""},
      {R"({"model":{"vocab":{"a\)", "bad escape", ""},
      {R"({"model":{"vocab":{"\u12)", "bad \\u escape", ""},
      {R"({"model":{"vocab":{"\u12g4":0}}})", "bad hex digit in \\u escape", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string expected = c.error;
    if (c.error.ends_with("at byte ")) {
      // "END" stands for the end of the text and an empty marker for offset 0. Otherwise the first
      // match counts, so a marker must not occur earlier in the text: for the array vocabulary,
      // "[" is found at 18.
      std::size_t at = c.marker == "END" ? c.json.size() : c.marker.empty() ? 0 : c.json.find(c.marker);
      expected += std::to_string(at);
    }
    EXPECT_EQ(error(c.json), expected);
  }
}

TEST(TokenizerJsonTest, SkippedValuesAreNotValidated) {
  // A trailing comma in a skipped array is one more, empty, scalar; so is a member with no value.
  EXPECT_EQ(table(withVocab(R"({"a":0})", R"(,"merges":[1,2,],"x":})")), (Table{"a"}));
  // Without white space inside it, a malformed scalar such as tr#ue is skipped whole.
  EXPECT_EQ(table(R"({"x": tr#ue ,"model":{"vocab":{"a":0}}})"), (Table{"a"}));
  // A bare scalar ends at white space, so what follows it must be a separator.
  EXPECT_EQ(error(R"({"x": tru e,"model":{"vocab":{"a":0}}})"), "expected '}' at byte 10");
}

TEST(TokenizerJsonTest, NestingIsBounded) {
  std::string deep = std::string(R"({"x":)") + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets start at byte 5, so byte 133 is the 129th of them: 5 + 128.
  EXPECT_EQ(error(deep), "nesting too deep at byte 133");
  std::string fine =
      std::string(R"({"x":)") + std::string(100, '[') + std::string(100, ']') + R"(,"model":{"vocab":{"a":0}}})";
  EXPECT_EQ(table(fine), (Table{"a"}));
}
