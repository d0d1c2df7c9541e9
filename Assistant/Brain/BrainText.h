#pragma once

#include <unicode/regex.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// A pattern of the text rules: compiled on first use, once, and then shared by every thread
// (matching makes a matcher of its own and never changes the compiled pattern).
class LazyPattern final {
 public:
  using Build = std::u16string (*)();
  constexpr explicit LazyPattern(Build build) : build_(build) {}
  LazyPattern(const LazyPattern&) = delete;
  LazyPattern& operator=(const LazyPattern&) = delete;

  const icu::RegexPattern& get() const;
  operator const icu::RegexPattern&() const { return get(); }

 private:
  Build build_;
  mutable std::once_flag once_;
  mutable const icu::RegexPattern* compiled_ = nullptr;  // lives for the process
};

// Pure text rules for recognised lines, wake names, translations and answers. Texts are UTF-16:
// every length, index and offset counts UTF-16 code units. White space means exactly space, tab,
// line feed, vertical tab, form feed and carriage return; other Unicode spaces are ordinary
// characters. Patterns are ICU regular expressions without options. Safe from any thread.
namespace BrainText {

// The six white-space characters spelled as pattern escapes, spliced into character classes.
inline constexpr std::u16string_view JWS = u" \\t\\n\\u000B\\f\\r";
inline constexpr std::array<std::u16string_view, 8> GREETINGS = {u"hey",  u"hi", u"hello", u"ok",
                                                                 u"okay", u"yo", u"a",     u"and"};
inline constexpr std::u16string_view CJK_CLASS = u"[\\p{Han}\\p{Hiragana}\\p{Katakana}，。！？、]";
// Searched in the lower-cased line.
inline constexpr std::array<std::u16string_view, 15> HALLUCINATIONS = {
    u"字幕",     u"志愿者",   u"志願者",   u"订阅",   u"訂閱",         u"点赞",      u"點贊",
    u"明镜",     u"感谢观看", u"謝謝觀看", u"请不吝", u"subtitles by", u"subscribe", u"thanks for watching",
    u"amara.org"};
inline constexpr int FLUSH_CHARS = 28;

extern const LazyPattern LEAD_PUNCT;
extern const LazyPattern CJK_GAP;
extern const LazyPattern FILLER;
extern const LazyPattern PUNCT_WS;
extern const LazyPattern PREAMBLE;
extern const LazyPattern ACT_TAG;
extern const LazyPattern TAGS;
extern const LazyPattern OPEN_TAG;

// Conversions at the edges, where texts are UTF-8.
std::u16string utf16(std::string_view text);
std::string utf8(std::u16string_view text);

// Recognised lines.

// Without leading and trailing code units of value 0x20 or less.
std::u16string jtrim(std::u16string_view text);
// Without leading and trailing Unicode white space: every scalar with the White_Space property,
// for the texts that are not recognised lines (calendar places, the translator's input).
icu::UnicodeString unicodeTrim(const icu::UnicodeString& text);
// Words between runs of white space, never empty (a white-space only text gives one empty word).
// Whole characters are compared, so a white-space unit that forms one character with what
// follows it (CR LF, a space with a combining mark) does not cut.
std::vector<std::u16string> splitWs(std::u16string_view text);
// Compiles `pattern` without options; a pattern that does not compile stops the program.
std::unique_ptr<icu::RegexPattern> regex(std::u16string_view pattern);
std::u16string replaceAll(std::u16string_view text, const icu::RegexPattern& pattern,
                          std::u16string_view replacement = {});
// The first match anchored at the start covers the whole text.
bool fullMatch(std::u16string_view text, const icu::RegexPattern& pattern);
bool isLetter(char16_t unit);
// The lower-case a to z of the text, by each scalar's full lower-case mapping.
std::u16string letters(std::u16string_view text);
int editDistance(std::u16string_view a, std::u16string_view b);
// Whether a recognised line only repeats the text of a wake.
bool sameAsEcho(std::u16string_view a, std::u16string_view b);
bool isGreeting(std::u16string_view word);
// What follows the wake name at the start of a line (after at most one greeting): the question,
// empty when the line holds the name alone, none when the name is not there.
std::optional<std::u16string> afterName(std::optional<std::u16string_view> line, std::u16string_view name);
// White space between two Chinese or Japanese characters removed, then trimmed.
std::u16string joinCjk(std::optional<std::u16string_view> text);
// Why a recognised line is junk, or none when it stays. The reason is a log text.
std::optional<std::string> junkReason(std::u16string_view line, std::optional<std::u16string_view> language);
// The line without punctuation and white space: two lines with the same key say the same.
std::u16string lineKey(std::u16string_view line);

// Translations and answers.

// The translation in a model's reply, without labels, preambles and quotes; none without a
// reply, or when the reply runs away (longer than max(80, 4 x the source)).
std::optional<std::u16string> cleanTranslation(std::optional<std::u16string_view> reply,
                                               std::optional<std::u16string_view> source);
// The English name of a language code for the translation prompt ("English" when unknown).
std::u16string languageName(std::optional<std::u16string_view> code);
// Offset just after the last ".", "!", "?" or line feed, or -1.
int lastSentenceEnd(std::u16string_view text);
// How much of a streaming answer can be shown now, or -1.
int flushPoint(std::u16string_view text);

struct Action {
  std::u16string name;  // lower case
  std::optional<std::u16string> argument;
  bool operator==(const Action&) const = default;
};
// The first action tag of an answer.
std::optional<Action> action(std::u16string_view text);
// The answer without complete tags and without an unfinished tag at its end, trimmed.
std::u16string stripTags(std::u16string_view text);

}  // namespace BrainText

}  // namespace tavro
