// The rules that shape what the language model writes: translations and streamed answers.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Assistant/Brain/BrainText.h"

namespace tavro::BrainText {

// Written in lower case only, because cleanTranslation() lowers the line before matching it.
const LazyPattern PREAMBLE{[] { return std::u16string(u"^(sure|here|okay|ok|translation|translated)\\b.*"); }};
// Group 1 is the name, group 2 the optional argument. The argument matches lazily, so trailing
// spaces fall outside it: "<<Play jazz >>" gives "Play" and "jazz". It cannot contain ">".
const LazyPattern ACT_TAG{[] { return std::u16string(u"<<\\s*([a-zA-Z_]+)(?:\\s+([^>]+?))?\\s*>>"); }};
const LazyPattern TAGS{[] { return std::u16string(u"<<[^>]*>>"); }};
// A single "<" is enough, so a stream that stopped halfway through the opening "<<" shows no stray
// sign.
const LazyPattern OPEN_TAG{[] { return std::u16string(u"<+[^<>]*$"); }};

namespace {

constexpr std::size_t MAX_LABEL_COLON = 59;

std::u16string lowered(std::u16string_view text) {
  icu::UnicodeString s(text.data(), static_cast<int32_t>(text.size()));
  s.toLower(icu::Locale::getRoot());
  return std::u16string(s.getBuffer(), s.length());
}

}  // namespace

std::optional<std::u16string> cleanTranslation(std::optional<std::u16string_view> reply,
                                               std::optional<std::u16string_view> source) {
  if (!reply) return std::nullopt;
  std::u16string t = jtrim(*reply);
  const std::size_t lineEnd = t.find(u'\n');
  const std::u16string first = t.substr(0, lineEnd);
  const std::size_t colon = first.rfind(u':');
  const bool labelColon = colon != std::u16string::npos && colon >= 1 && colon <= MAX_LABEL_COLON;

  // Fewer than 4 units from the colon on means at most two after it, so the translation is looked
  // for on the following lines; with no further line the result is empty.
  if (labelColon && first.size() - colon < 4) {
    // A label line such as "Translation:" carries nothing of the translation.
    t = lineEnd == std::u16string::npos ? std::u16string() : jtrim(std::u16string_view(t).substr(lineEnd + 1));
  } else if (labelColon && fullMatch(lowered(first), PREAMBLE)) {
    // The last colon of the first line ends the preamble: "Sure, here it is: Bonjour" leaves
    // "Bonjour". Later lines stay, because the cut is made in t and not in first.
    t = jtrim(std::u16string_view(t).substr(colon + 1));
  }
  // The size test keeps a lone quotation mark from counting as both the opening and the closing
  // one.
  if (t.size() >= 2 && t.front() == u'"' && t.back() == u'"') t = jtrim(std::u16string_view(t).substr(1, t.size() - 2));
  // Measured after the clean-up: a source of 10 units allows 80, one of 30 allows 120. Without a
  // source there is no limit.
  if (source && t.size() > std::max<std::size_t>(80, 4 * source->size())) return std::nullopt;
  return t;
}

std::u16string languageName(std::optional<std::u16string_view> code) {
  if (!code) return u"English";
  const std::u16string c = jtrim(*code);
  if (c.empty()) return u"English";
  if (c.size() >= 4) return c;
  icu::UnicodeString name;
  icu::Locale(utf8(c).c_str()).getDisplayLanguage(icu::Locale("en"), name);
  const std::u16string found(name.getBuffer(), name.length());
  // ICU hands back the code itself when it knows no name for it, so an unchanged result means
  // unknown: "fr" becomes "French".
  if (!found.empty() && lowered(found) != lowered(c)) return found;
  return u"English";
}

int lastSentenceEnd(std::u16string_view text) {
  for (std::size_t i = text.size(); i-- > 0;) {
    const char16_t c = text[i];
    if (c == u'.' || c == u'!' || c == u'?' || c == u'\n') return static_cast<int>(i + 1);
  }
  return -1;
}

int flushPoint(std::u16string_view text) {
  // A sentence end wins even over a later comma: "Yes. Well, so" returns 4, just after the full
  // stop. Only without one do clause marks count, and then, from 28 units on, the last space.
  if (const int e = lastSentenceEnd(text); e > 0) return e;
  for (std::size_t i = text.size(); i-- > 0;) {
    const char16_t c = text[i];
    if (c == u',' || c == u';' || c == u':') return static_cast<int>(i + 1);
  }
  if (text.size() < static_cast<std::size_t>(FLUSH_CHARS)) return -1;
  // Stops before index 0, as a leading space alone would release nothing visible. The length check
  // above keeps size() - 1 from wrapping.
  for (std::size_t i = text.size() - 1; i >= 1; --i) {
    if (text[i] == u' ') return static_cast<int>(i + 1);
  }
  return -1;
}

std::optional<Action> action(std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  std::unique_ptr<icu::RegexMatcher> m(ACT_TAG.get().matcher(input, status));
  if (U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) return std::nullopt;
  auto group = [&](int n) -> std::optional<std::u16string> {
    const int32_t start = m->start(n, status);
    // A group that took no part in the match starts at -1, so "<<stop>>" yields a name and no
    // argument.
    if (U_FAILURE(status) || start < 0) return std::nullopt;
    const int32_t end = m->end(n, status);
    return std::u16string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  };
  auto name = group(1);
  if (!name) return std::nullopt;
  Action out{lowered(*name), std::nullopt};
  if (auto arg = group(2)) out.argument = jtrim(*arg);
  return out;
}

std::u16string stripTags(std::u16string_view text) {
  return jtrim(replaceAll(replaceAll(text, TAGS), OPEN_TAG));
}

}  // namespace tavro::BrainText
