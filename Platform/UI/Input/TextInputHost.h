#pragma once

#include <cstdint>
#include <string>

#include "Platform/UI/Hosts/PlatformView.h"

namespace tavro::ui {

// A range of UTF-16 code units: `location` and `length`.
struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  std::int64_t end() const { return location + length; }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// What the keyboard is shaped for. The desktop has no on-screen keyboard; the traits are kept for
// whoever shows one, and tests read them.
enum class KeyboardType { standard, numbersAndPunctuation, emailAddress, url, asciiCapable, numberPad, phonePad };
enum class Autocapitalization { none, words, sentences, allCharacters };
enum class TraitSwitch { automatic, no, yes };
enum class ReturnKey { standard, go, search, send, next, done };

struct TextInputTraits {
  KeyboardType keyboardType = KeyboardType::standard;
  Autocapitalization autocapitalization = Autocapitalization::sentences;
  TraitSwitch autocorrection = TraitSwitch::automatic;
  TraitSwitch spellChecking = TraitSwitch::automatic;
  TraitSwitch smartQuotes = TraitSwitch::automatic;
  TraitSwitch smartDashes = TraitSwitch::automatic;
  TraitSwitch smartInsertDelete = TraitSwitch::automatic;
  ReturnKey returnKey = ReturnKey::standard;
  // What the text is for ("username", "oneTimeCode", ...); empty: nothing in particular.
  std::string contentType;
  friend bool operator==(const TextInputTraits&, const TextInputTraits&) = default;
};

class TextInputHost;

// Hears what happens to the text of a host. Every change reports, whether typed or made by code.
class TextInputDelegate {
 public:
  virtual ~TextInputDelegate() = default;
  // Asked before typing replaces `range` with `replacement` (Return is a "\n"); false refuses.
  virtual bool shouldChangeText(TextInputHost& host, TextRange range, const std::u16string& replacement) {
    (void)host;
    (void)range;
    (void)replacement;
    return true;
  }
  virtual void textDidChange(TextInputHost& host) { (void)host; }
  virtual void selectionDidChange(TextInputHost& host) { (void)host; }
};

// A text field the user does not see: it holds a text and a selection in UTF-16 positions and,
// as the first responder, takes what is typed (the window's text input), the editing keys
// (Backspace, Delete, the arrows with and without Shift, Home, End, Return) and the copy, cut,
// paste and select-all commands (Ctrl with C, X, V, A). It draws its text only when made visible.
class TextInputHost : public PlatformView {
 public:
  const std::u16string& text() const { return text_; }
  std::string textUtf8() const;
  // Replaces the whole text (the selection goes to its end); reported like typing.
  void setText(std::u16string text);
  void setText(const std::string& utf8);
  TextRange selectedRange() const { return selection_; }
  void setSelectedRange(TextRange range);

  TextInputDelegate* delegate = nullptr;
  TextInputTraits traits;
  // Asks for the keyboard to be made again for new traits.
  void reloadInputViews() { ++reloads_; }
  int inputViewReloads() const { return reloads_; }

  // Typing: replaces the selection with `text`, as a key would.
  void insertText(const std::string& utf8) override;
  void deleteBackward();
  void deleteForward();
  void paste();
  bool keyPressed(const KeyEvent& event) override;
  bool canBecomeFirstResponder() const override { return true; }
  void draw(DrawContext& ctx, Rect rect) override;

 private:
  void replace(TextRange range, const std::u16string& replacement);
  TextRange clamped(TextRange r) const;
  // The grapheme boundary before or after `pos`, so an emoji or an accented letter goes as one.
  std::int64_t previousBoundary(std::int64_t pos) const;
  std::int64_t nextBoundary(std::int64_t pos) const;
  void moveCaret(std::int64_t to, bool extend);

  std::u16string text_;
  TextRange selection_;
  std::int64_t anchor_ = 0;
  int reloads_ = 0;
};

}  // namespace tavro::ui
