/*
 * Edits a UTF-16 text and its one selection for keys, typed text, the pasteboard and code. Typing,
 * deleting, cutting and pasting all end in `replace`, which asks the delegate before it changes
 * anything and reports afterwards; `setText` changes the text without asking. `anchor_` is the end
 * that stays put while Shift extends the selection, and `keyPressed` works out the moving end from
 * the two, so they must be set together.
 */
#include "Platform/UI/Input/TextInputHost.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "Platform/System/Pasteboard.h"
#include "Platform/UI/Drawing/TextLayout.h"

namespace tavro::ui {

namespace {

std::u16string toUtf16(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), std::size_t(u.length()));
}

std::string toUtf8(const std::u16string& s) {
  std::string out;
  icu::UnicodeString(reinterpret_cast<const UChar*>(s.data()), int32_t(s.size())).toUTF8String(out);
  return out;
}

}  // namespace

std::string TextInputHost::textUtf8() const {
  return toUtf8(text_);
}

// The location is clamped first because the room left for the length depends on it: with five
// units of text, {3, 10} becomes {3, 2} and {9, 1} becomes {5, 0}.
TextRange TextInputHost::clamped(TextRange r) const {
  auto n = std::int64_t(text_.size());
  r.location = std::clamp<std::int64_t>(r.location, 0, n);
  r.length = std::clamp<std::int64_t>(r.length, 0, n - r.location);
  return r;
}

void TextInputHost::setText(std::u16string text) {
  text_ = std::move(text);
  selection_ = {std::int64_t(text_.size()), 0};
  anchor_ = selection_.location;
  if (delegate) delegate->textDidChange(*this);
  // Tested again because the delegate may have been cleared while it handled the first call.
  if (delegate) delegate->selectionDidChange(*this);
  setNeedsDisplay();
}

void TextInputHost::setText(const std::string& utf8) {
  setText(toUtf16(utf8));
}

void TextInputHost::setSelectedRange(TextRange range) {
  range = clamped(range);
  anchor_ = range.location;
  if (range == selection_) return;
  selection_ = range;
  if (delegate) delegate->selectionDidChange(*this);
  setNeedsDisplay();
}

// The range is clamped before the delegate is asked, so it hears the range that would really
// change; a refusal leaves text, selection and anchor as they were. Replacing {1, 2} of "abcd"
// with "xyz" gives "axyzd" and a caret at 4.
void TextInputHost::replace(TextRange range, const std::u16string& replacement) {
  range = clamped(range);
  if (delegate && !delegate->shouldChangeText(*this, range, replacement)) return;
  text_.replace(std::size_t(range.location), std::size_t(range.length), replacement);
  selection_ = {range.location + std::int64_t(replacement.size()), 0};
  anchor_ = selection_.location;
  if (delegate) delegate->textDidChange(*this);
  if (delegate) delegate->selectionDidChange(*this);
  setNeedsDisplay();
}

void TextInputHost::insertText(const std::string& utf8) {
  // Without this, empty input would delete the selection.
  if (utf8.empty()) return;
  replace(selection_, toUtf16(utf8));
}

std::int64_t TextInputHost::previousBoundary(std::int64_t pos) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU fails, the iterator cannot be used, so the step falls back to one code unit; at the
  // start of the text the result stays 0.
  if (U_FAILURE(status) || pos <= 0) return std::max<std::int64_t>(0, pos - 1);
  icu::UnicodeString u(reinterpret_cast<const UChar*>(text_.data()), int32_t(text_.size()));
  it->setText(u);
  int32_t b = it->preceding(int32_t(pos));
  return b == icu::BreakIterator::DONE ? 0 : b;
}

std::int64_t TextInputHost::nextBoundary(std::int64_t pos) const {
  auto n = std::int64_t(text_.size());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || pos >= n) return std::min(n, pos + 1);
  icu::UnicodeString u(reinterpret_cast<const UChar*>(text_.data()), int32_t(text_.size()));
  it->setText(u);
  int32_t b = it->following(int32_t(pos));
  return b == icu::BreakIterator::DONE ? n : b;
}

void TextInputHost::deleteBackward() {
  if (selection_.length > 0) {
    replace(selection_, u"");
  } else if (selection_.location > 0) {
    std::int64_t from = previousBoundary(selection_.location);
    replace({from, selection_.location - from}, u"");
  }
}

void TextInputHost::deleteForward() {
  if (selection_.length > 0) {
    replace(selection_, u"");
  } else if (selection_.location < std::int64_t(text_.size())) {
    std::int64_t to = nextBoundary(selection_.location);
    replace({selection_.location, to - selection_.location}, u"");
  }
}

void TextInputHost::paste() {
  auto text = Pasteboard::general()->string();
  if (text && !text->empty()) insertText(*text);
}

void TextInputHost::moveCaret(std::int64_t to, bool extend) {
  auto n = std::int64_t(text_.size());
  to = std::clamp<std::int64_t>(to, 0, n);
  TextRange r = extend ? TextRange{std::min(anchor_, to), std::abs(to - anchor_)} : TextRange{to, 0};
  std::int64_t keep = extend ? anchor_ : to;
  setSelectedRange(r);
  // `setSelectedRange` puts the anchor at the range's start, which does not fit extending
  // leftwards: from anchor 5 to 3 the range is {3, 2}, yet the anchor must stay 5 for the next
  // Shift step.
  anchor_ = keep;
}

bool TextInputHost::keyPressed(const KeyEvent& e) {
  // The moving end is the one opposite the anchor: for {3, 2} it is 5 with the anchor at 3, and 3
  // with the anchor at 5. With nothing selected both ends are the same.
  const std::int64_t caret = selection_.location == anchor_ ? selection_.end() : selection_.location;
  if (e.control) {
    if (e.key == "A") {
      setSelectedRange({0, std::int64_t(text_.size())});
      return true;
    }
    if (e.key == "C" || e.key == "X") {
      if (selection_.length > 0) {
        Pasteboard::general()->setString(
            toUtf8(text_.substr(std::size_t(selection_.location), std::size_t(selection_.length))));
        if (e.key == "X") replace(selection_, u"");
      }
      return true;
    }
    if (e.key == "V") {
      paste();
      return true;
    }
    return false;
  }
  if (e.key == "Return" || e.key == "Keypad Enter" || e.key == "KeypadEnter") {
    insertText("\n");
    return true;
  }
  if (e.key == "Backspace") {
    deleteBackward();
    return true;
  }
  if (e.key == "Delete") {
    deleteForward();
    return true;
  }
  if (e.key == "Left" || e.key == "Right") {
    // Without Shift a selection collapses to its edge and goes no further: {3, 2} leaves the caret
    // at 3 on Left and at 5 on Right.
    if (!e.shift && selection_.length > 0) {
      moveCaret(e.key == "Left" ? selection_.location : selection_.end(), false);
    } else {
      moveCaret(e.key == "Left" ? previousBoundary(caret) : nextBoundary(caret), e.shift);
    }
    return true;
  }
  if (e.key == "Home" || e.key == "Up") {
    moveCaret(0, e.shift);
    return true;
  }
  if (e.key == "End" || e.key == "Down") {
    moveCaret(std::int64_t(text_.size()), e.shift);
    return true;
  }
  return false;
}

// The layout is built anew on each call; neither caret nor selection is drawn.
void TextInputHost::draw(DrawContext& ctx, Rect rect) {
  if (text_.empty()) return;
  TextLook look;
  TextLayout layout(toUtf8(text_), look, 1, rect.width, std::nullopt);
  ctx.setSource(Color::primary());
  layout.draw(ctx.cr, rect.x, rect.y);
}

}  // namespace tavro::ui
