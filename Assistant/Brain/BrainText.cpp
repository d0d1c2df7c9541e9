/*
 * Cleans, compares and judges recognised lines. Most rules reduce a text first, through letters()
 * to bare a to z or through replaceAll() with a shared pattern, and then compare or test what is
 * left. afterName() and junkReason() build on these and on splitWs() for words. ICU does the
 * Unicode work on non-owning views of the caller's text, so results are copied into strings of
 * their own before they are returned.
 */
#include "Assistant/Brain/BrainText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavro {

const icu::RegexPattern& LazyPattern::get() const {
  // call_once makes concurrent first users wait for one compilation. The released pointer is not
  // freed, so references handed out stay valid; regex() stops the program on failure, so it is not
  // null here.
  std::call_once(once_, [this] { compiled_ = BrainText::regex(build_()).release(); });
  return *compiled_;
}

namespace BrainText {

namespace {

std::u16string withJws(std::u16string_view before, std::u16string_view after) {
  std::u16string out(before);
  out += JWS;
  out += after;
  return out;
}

// Read-only ICU view of a UTF-16 text; it must outlive the view.
icu::UnicodeString view(std::u16string_view text) {
  return icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size()));
}

std::u16string toStd(const icu::UnicodeString& s) {
  return std::u16string(s.getBuffer(), s.length());
}

bool isWs(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == 0x0B || c == u'\f' || c == u'\r';
}

}  // namespace

const LazyPattern LEAD_PUNCT{[] { return withJws(u"^[", u",.!?:;-]+"); }};
// The neighbours are matched by lookbehind and lookahead, not consumed. In a line of three spaced
// characters the middle one borders both gaps, and consuming it for the first would hide the
// second.
const LazyPattern CJK_GAP{[] {
  std::u16string p = u"(?<=";
  p += CJK_CLASS;
  p += withJws(u")[", u"]+(?=");
  p += CJK_CLASS;
  p += u")";
  return p;
}};
// Matches one filler character, punctuation mark or white space at a time; junkReason() removes
// them all and looks whether anything is left.
const LazyPattern FILLER{[] { return withJws(u"[嗯啊哎呀哦喔噢唉哈嘿呃额欸诶哇呵嘛吧呢啦，。！？、…", u"\\p{P}]"); }};
const LazyPattern PUNCT_WS{[] { return withJws(u"[\\p{P}", u"]+"); }};

std::u16string utf16(std::string_view text) {
  return toStd(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
}

std::string utf8(std::u16string_view text) {
  std::string out;
  view(text).toUTF8String(out);
  return out;
}

std::u16string jtrim(std::u16string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] <= 0x20) ++begin;
  while (end > begin && text[end - 1] <= 0x20) --end;
  return std::u16string(text.substr(begin, end - begin));
}

// Steps by whole code points, so a surrogate pair is never split; a text of white space only ends
// with begin equal to end and gives an empty string.
icu::UnicodeString unicodeTrim(const icu::UnicodeString& text) {
  int32_t begin = 0, end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t prev = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(prev))) break;
    end = prev;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

std::vector<std::u16string> splitWs(std::u16string_view text) {
  // A break iterator holds the position and text of its current walk, so each thread keeps its
  // own, created once and given new text on every call.
  thread_local std::unique_ptr<icu::BreakIterator> graphemes = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
      std::fprintf(stderr, "BrainText: no character break iterator (%s)\n", u_errorName(status));
      std::abort();
    }
    return it;
  }();
  const icu::UnicodeString s = view(text);
  graphemes->setText(s);
  std::vector<std::u16string> words;
  std::u16string word;
  for (int32_t start = graphemes->first(), end = graphemes->next(); end != icu::BreakIterator::DONE;
       start = end, end = graphemes->next()) {
    // Only a cluster of exactly one unit can separate words. CR LF is one cluster of two units, so
    // it is appended to the word instead.
    if (end - start == 1 && isWs(text[static_cast<std::size_t>(start)])) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // Keeps the promise of at least one word, so a caller may read the first element even for a
  // blank text.
  if (words.empty()) words.emplace_back();
  return words;
}

std::unique_ptr<icu::RegexPattern> regex(std::u16string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(view(pattern), 0, where, status));
  if (U_FAILURE(status) || !compiled) {
    // A constant pattern that does not compile is a defect of the program.
    std::fprintf(stderr, "BrainText: pattern \"%s\" does not compile (%s at offset %d)\n", utf8(pattern).c_str(),
                 u_errorName(status), where.offset);
    std::abort();
  }
  return compiled;
}

// Deletes the matches when no replacement is given. ICU reads $ and backslash in the replacement
// as group references and escapes, so literal ones need escaping. If ICU reports an error, the
// text comes back unchanged.
std::u16string replaceAll(std::u16string_view text, const icu::RegexPattern& pattern, std::u16string_view replacement) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string instead of copying it, so it must be a named local that
  // outlives the matcher.
  const icu::UnicodeString input = view(text);
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(input, status));
  if (U_FAILURE(status)) return std::u16string(text);
  const icu::UnicodeString out = m->replaceAll(view(replacement), status);
  if (U_FAILURE(status)) return std::u16string(text);
  return toStd(out);
}

bool fullMatch(std::u16string_view text, const icu::RegexPattern& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = view(text);
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(input, status));
  // lookingAt() takes the first match it finds and does not go back for a longer one: the pattern
  // a|ab on "ab" matches only "a", so the result is false.
  if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) return false;
  return m->start(status) == 0 && m->end(status) == input.length() && U_SUCCESS(status);
}

bool isLetter(char16_t unit) {
  // Units are judged singly, so a letter stored as a surrogate pair does not count as one.
  if (U16_IS_SURROGATE(unit)) return false;
  switch (u_charType(unit)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return true;
    default: return false;
  }
}

std::u16string letters(std::u16string_view text) {
  std::u16string out;
  const icu::UnicodeString s = view(text);
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    const UChar32 c = s.char32At(i);
    char16_t one[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(one, len, c);
    char16_t lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower, 8, one, len, "", &status);
    UChar32 first = c;
    if (U_SUCCESS(status) && n > 0) {
      int32_t at = 0;
      U16_NEXT(lower, at, n, first);
    }
    if (first >= u'a' && first <= u'z') out.push_back(static_cast<char16_t>(first));
  }
  return out;
}

// Levenshtein distance with two rows instead of the full table: prev holds the costs for one unit
// less of a, cur is being filled. After each swap the finished row is prev, hence the final read
// from it. For "kitten" and "sitting" the result is 3.
int editDistance(std::u16string_view a, std::u16string_view b) {
  if (a.empty()) return static_cast<int>(b.size());
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool sameAsEcho(std::u16string_view a, std::u16string_view b) {
  const std::u16string la = letters(a), lb = letters(b);
  if (la.empty() || lb.empty()) return false;
  if (la == lb) return true;
  // Saves the table for a clearly longer line: the distance is at least the difference in length,
  // so more than 4 could not pass the limit of 2 anyway.
  if (la.size() > lb.size() + 4) return false;
  return editDistance(la, lb) <= 2;
}

bool isGreeting(std::u16string_view word) {
  const std::u16string l = letters(word);
  return std::find(GREETINGS.begin(), GREETINGS.end(), l) != GREETINGS.end();
}

std::optional<std::u16string> afterName(std::optional<std::u16string_view> line, std::u16string_view name) {
  if (!line) return std::nullopt;
  const std::vector<std::u16string> words = splitWs(jtrim(*line));
  const std::u16string target = letters(name);
  if (target.empty()) return std::nullopt;

  // Tries the name at the first word, then at the second if the first is a greeting. "Hey Tav ro,
  // what time" fails at word 0 with "heytav", then gathers "tav" and "ro" at word 1 and returns
  // "what time".
  for (std::size_t start = 0; start < words.size() && start < 2; ++start) {
    if (start == 1 && !isGreeting(words[0])) return std::nullopt;
    for (bool loose : {false, true}) {
      std::u16string gathered;
      std::size_t i = start;
      while (i < words.size() && gathered.size() < target.size()) {
        const std::u16string w = letters(words[i]);
        // The loose pass skips a one-letter word inside the name: "tav a ro" gathers "tavaro"
        // strictly but "tavro" loosely. The strict pass goes first, so nothing is skipped when the
        // exact words fit.
        if (!(loose && w.size() == 1 && !gathered.empty())) gathered += w;
        ++i;
      }
      if (gathered != target) continue;
      std::u16string rest;
      for (std::size_t k = i; k < words.size(); ++k) {
        if (k > i) rest += u' ';
        rest += words[k];
      }
      return jtrim(replaceAll(rest, LEAD_PUNCT));
    }
  }
  return std::nullopt;
}

std::u16string joinCjk(std::optional<std::u16string_view> text) {
  if (!text) return {};
  return jtrim(replaceAll(*text, CJK_GAP));
}

// The checks run in order and the first hit supplies the reason. An empty line already ends as
// filler, since nothing remains after the replacement.
std::optional<std::string> junkReason(std::u16string_view line, std::optional<std::u16string_view> language) {
  icu::UnicodeString lowered(view(line));
  lowered.toLower(icu::Locale::getRoot());
  const std::u16string lower = toStd(lowered);
  for (std::u16string_view h : HALLUCINATIONS) {
    if (lower.find(h) != std::u16string::npos) return "a subtitle credit, not speech";
  }
  if (replaceAll(line, FILLER).empty()) return "filler sounds only";

  int letterCount = 0, asciiLetters = 0;
  for (char16_t c : line) {
    if (!isLetter(c)) continue;
    ++letterCount;
    if (c < 128) ++asciiLetters;
  }
  if (letterCount < 2) return "too short to be speech";

  const std::vector<std::u16string> words = splitWs(jtrim(line));
  const auto singles = std::count_if(words.begin(), words.end(), [](const std::u16string& w) {
    return w.size() == 1 && w[0] < 128 && isLetter(w[0]);
  });
  // Whole-number form of 70 percent: of four words three must be single letters (30 >= 28), of ten
  // words seven.
  if (words.size() >= 4 && singles * 10 >= static_cast<std::ptrdiff_t>(words.size()) * 7) {
    return "spelled letters (another language in the audio)";
  }

  if (language) {
    const std::u16string_view lang = *language;
    const bool cjkModel = lang.starts_with(u"zh") || lang.starts_with(u"ja") || lang.starts_with(u"ko");
    // More than 60 percent must be ASCII: with five letters, three do not suffice (30 > 30 fails)
    // but four do. Lines under four letters are let through.
    if (cjkModel && letterCount >= 4 && asciiLetters * 10 > letterCount * 6) {
      return "Latin text from a " + utf8(lang) + " model";
    }
  }
  return std::nullopt;
}

// Case is kept, so "Hi, you" and "hi you" get different keys.
std::u16string lineKey(std::u16string_view line) {
  return replaceAll(line, PUNCT_WS);
}

}  // namespace BrainText

}  // namespace tavro
