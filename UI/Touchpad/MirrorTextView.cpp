/*
 * Carries a text field between the glasses and the phone's keyboard. A focus dictionary goes
 * through open(), which sets text, selection and keyboard; what the user does comes back through
 * the delegate calls, which compare it with `before_`, `sentStart_` and `sentEnd_` and send the
 * difference over the link. Those fields must follow changes from both sides, or the next
 * difference would be taken against stale text. `quiet_` marks the mirror's own changes, and
 * `live_` tells whether user input may be sent.
 */
#include "UI/Touchpad/MirrorTextView.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Base/JsonNumber.h"
#include "Link/PadLink.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

using ui::Autocapitalization;
using ui::KeyboardType;
using ui::ReturnKey;
using ui::TextRange;
using ui::TraitSwitch;

namespace {

constexpr const char* TAG = "Pad";

// Android's InputType and EditorInfo bits the keyboard is shaped after.
constexpr std::int64_t TYPE_MASK_CLASS = 0xF;
constexpr std::int64_t TYPE_MASK_VARIATION = 0xFF0;
constexpr std::int64_t TYPE_MASK_FLAGS = 0xFFF000;
constexpr std::int64_t TYPE_CLASS_TEXT = 1;
constexpr std::int64_t TYPE_CLASS_NUMBER = 2;
constexpr std::int64_t TYPE_CLASS_PHONE = 3;
constexpr std::int64_t TYPE_CLASS_DATETIME = 4;
constexpr std::int64_t TYPE_TEXT_VARIATION_URI = 0x10;
constexpr std::int64_t TYPE_TEXT_VARIATION_EMAIL_ADDRESS = 0x20;
constexpr std::int64_t TYPE_TEXT_VARIATION_PASSWORD = 0x80;
constexpr std::int64_t TYPE_TEXT_VARIATION_VISIBLE_PASSWORD = 0x90;
constexpr std::int64_t TYPE_TEXT_VARIATION_WEB_EMAIL_ADDRESS = 0xD0;
constexpr std::int64_t TYPE_TEXT_VARIATION_WEB_PASSWORD = 0xE0;
constexpr std::int64_t TYPE_TEXT_FLAG_CAP_CHARACTERS = 0x1000;
constexpr std::int64_t TYPE_TEXT_FLAG_CAP_WORDS = 0x2000;
constexpr std::int64_t TYPE_TEXT_FLAG_CAP_SENTENCES = 0x4000;
constexpr std::int64_t TYPE_TEXT_FLAG_AUTO_CORRECT = 0x8000;
constexpr std::int64_t TYPE_TEXT_FLAG_MULTI_LINE = 0x20000;
constexpr std::int64_t TYPE_TEXT_FLAG_IME_MULTI_LINE = 0x40000;
constexpr std::int64_t TYPE_TEXT_FLAG_NO_SUGGESTIONS = 0x80000;
constexpr std::int64_t IME_MASK_ACTION = 0xFF;
constexpr std::int64_t IME_ACTION_GO = 2;
constexpr std::int64_t IME_ACTION_SEARCH = 3;
constexpr std::int64_t IME_ACTION_SEND = 4;
constexpr std::int64_t IME_ACTION_NEXT = 5;
constexpr std::int64_t IME_ACTION_DONE = 6;
constexpr std::int64_t IME_FLAG_NO_ENTER_ACTION = 0x40000000;

// Positions sent over the link count UTF-16 units, so the text is held that way. The length is
// passed along because the ICU buffer need not end in a zero, and a zero inside the text must not
// cut it short.
std::u16string utf16(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), std::size_t(u.length()));
}

std::string utf8(std::u16string_view units) {
  std::string out;
  icu::UnicodeString(reinterpret_cast<const UChar*>(units.data()), int32_t(units.size())).toUTF8String(out);
  return out;
}

// True for the second half of a pair: U+1F600 is stored as D83D DE00, and an edit starting at DE00
// would cut the character in two.
bool isTrailingSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

const char* yesNo(bool v) {
  return v ? "true" : "false";
}

}  // namespace

// `self_` owns a pointer to the view, not the view: locking weak() shows that the view still
// exists but does not keep it alive, so the result is for immediate use on the main thread.
MirrorTextView::MirrorTextView(std::shared_ptr<PadLink> padLink)
    : link(std::move(padLink)), self_(std::make_shared<MirrorTextView*>(this)) {
  setFrame({});
  setAlpha(0);
  setBackgroundColor(ui::Color::clear());
  delegate = this;
}

// The base class is destroyed after this part and must not call back into it.
MirrorTextView::~MirrorTextView() {
  delegate = nullptr;
}

std::optional<std::int64_t> MirrorTextView::intValue(const Wire::Dict& focus, const std::string& key) {
  if (!focus.is_object()) return std::nullopt;
  auto it = focus.find(key);
  if (it == focus.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (!it->is_number()) return std::nullopt;
  if (auto exact = JsonNumber::int64(*it)) return exact;
  // A fraction (or a whole number JSON wrote with a point) reads as its integer part.
  const double v = std::trunc(it->get<double>());
  // The bounds lie just inside the 64-bit range (about 9.22e18), since casting a double beyond it
  // is undefined. 2.7 gives 2 and -2.7 gives -2.
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

void MirrorTextView::open(const Wire::Dict& focus) {
  const std::u16string units = utf16(Wire::text(focus, "text").value_or(""));
  const auto n = static_cast<std::int64_t>(units.size());
  const std::int64_t s = intValue(focus, "start").value_or(-1);
  const std::int64_t e = intValue(focus, "end").value_or(-1);
  // A missing or negative start means the end of the text, a missing or negative end means a bare
  // caret at start, and larger values are cut to the length: "hello" with neither gives 5 and 5.
  const std::int64_t start = s < 0 ? n : std::min(s, n);
  const std::int64_t end = e < 0 ? start : std::min(e, n);
  // The glasses may select backwards: the view shows the range, the mirror keeps the order.
  const TextRange range{std::min(start, end), std::abs(end - start)};
  const std::int64_t type = intValue(focus, "type").value_or(0);
  const std::int64_t ime = intValue(focus, "ime").value_or(0);

  // Nothing new: the keyboard stays as it is. A field of another kind with the same text (one
  // empty field after another) still gets its own keyboard and Return.
  if (live_ && before_ == units && selectedRange() == range && type == lastType_ && ime == lastIme_) return;

  // Both remembered values begin at -1, so the first field gets its traits even with type 0 and
  // ime 0. A keyboard already showing has to be reloaded to take new traits on.
  if (type != lastType_ || ime != lastIme_) {
    lastType_ = type;
    lastIme_ = ime;
    applyTraits(type, ime);
    if (isFirstResponder()) reloadInputViews();
  }
  quietly([&] {
    setText(units);
    setSelectedRange(range);
  });
  before_ = units;
  sentStart_ = start;
  sentEnd_ = end;
  setLive(true);
  if (!isFirstResponder()) {
    const bool ok = becomeFirstResponder();
    LinkLog::note(TAG, std::string("keyboard open: firstResponder=") + yesNo(ok) + " window=" + yesNo(isInWindow()));
  }
}

// `live_` falls first, so delegate calls caused by giving up the keyboard send nothing.
// `lastType_` and `lastIme_` stay, so reopening a field of the same kind keeps its traits.
void MirrorTextView::close() {
  if (!live_) return;
  setLive(false);
  resignFirstResponder();
  quietly([&] { setText(std::u16string()); });
  before_.clear();
}

// Repeating the current value reports nothing. The callback is copied into the block, so it can
// still run after the view has gone.
void MirrorTextView::setLive(bool live) {
  if (live_ == live) return;
  live_ = live;
  DispatchQueue::main().async([callback = onLive, live] {
    if (callback) callback(live);
  });
}

void MirrorTextView::applyTraits(std::int64_t type, std::int64_t ime) {
  // Class 0 replaces the whole value, flags included: the field counts as single-line text without
  // capitals, with autocorrection left automatic.
  if ((type & TYPE_MASK_CLASS) == 0) type = TYPE_CLASS_TEXT;
  const std::int64_t cls = type & TYPE_MASK_CLASS;
  const std::int64_t variation = type & TYPE_MASK_VARIATION;
  const std::int64_t flags = type & TYPE_MASK_FLAGS;

  ui::TextInputTraits t = traits;
  bool plain = false;
  if (cls == TYPE_CLASS_NUMBER || cls == TYPE_CLASS_PHONE || cls == TYPE_CLASS_DATETIME) {
    t.keyboardType = KeyboardType::numbersAndPunctuation;
    t.autocapitalization = Autocapitalization::none;
    t.autocorrection = TraitSwitch::no;
    plain = true;
  } else {
    // `special` marks addresses and passwords, where corrections would spoil what is typed. It
    // outranks the auto-correct flag: type 0x8001 turns correction on, 0x8021 keeps it off.
    bool special = true;
    if (variation == TYPE_TEXT_VARIATION_EMAIL_ADDRESS || variation == TYPE_TEXT_VARIATION_WEB_EMAIL_ADDRESS) {
      t.keyboardType = KeyboardType::emailAddress;
    } else if (variation == TYPE_TEXT_VARIATION_URI) {
      t.keyboardType = KeyboardType::url;
    } else if (variation == TYPE_TEXT_VARIATION_PASSWORD || variation == TYPE_TEXT_VARIATION_VISIBLE_PASSWORD ||
               variation == TYPE_TEXT_VARIATION_WEB_PASSWORD) {
      t.keyboardType = KeyboardType::asciiCapable;
    } else {
      t.keyboardType = KeyboardType::standard;
      special = false;
    }
    // The first match wins: 0x6001 carries both words and sentences and gives words.
    if (flags & TYPE_TEXT_FLAG_CAP_CHARACTERS) {
      t.autocapitalization = Autocapitalization::allCharacters;
    } else if (flags & TYPE_TEXT_FLAG_CAP_WORDS) {
      t.autocapitalization = Autocapitalization::words;
    } else if (flags & TYPE_TEXT_FLAG_CAP_SENTENCES) {
      t.autocapitalization = Autocapitalization::sentences;
    } else {
      t.autocapitalization = Autocapitalization::none;
    }
    if (flags & TYPE_TEXT_FLAG_NO_SUGGESTIONS) {
      t.autocorrection = TraitSwitch::no;
    } else if (flags & TYPE_TEXT_FLAG_AUTO_CORRECT) {
      t.autocorrection = special ? TraitSwitch::no : TraitSwitch::yes;
    } else {
      t.autocorrection = special ? TraitSwitch::no : TraitSwitch::automatic;
    }
    plain = special;
  }
  const TraitSwitch extras = plain ? TraitSwitch::no : TraitSwitch::automatic;
  t.spellChecking = extras;
  t.smartQuotes = extras;
  t.smartDashes = extras;
  t.smartInsertDelete = extras;

  multiLine_ = cls == TYPE_CLASS_TEXT && (flags & (TYPE_TEXT_FLAG_MULTI_LINE | TYPE_TEXT_FLAG_IME_MULTI_LINE)) != 0;
  // Return has to break lines in a multi-line field, so the action is ignored there. Ime 3 on a
  // single-line field shows search; 0x40000003 shows the standard key.
  if (multiLine_ || (ime & IME_FLAG_NO_ENTER_ACTION) != 0) {
    t.returnKey = ReturnKey::standard;
  } else {
    switch (ime & IME_MASK_ACTION) {
      case IME_ACTION_GO: t.returnKey = ReturnKey::go; break;
      case IME_ACTION_SEARCH: t.returnKey = ReturnKey::search; break;
      case IME_ACTION_SEND: t.returnKey = ReturnKey::send; break;
      case IME_ACTION_NEXT: t.returnKey = ReturnKey::next; break;
      case IME_ACTION_DONE: t.returnKey = ReturnKey::done; break;
      default: t.returnKey = ReturnKey::standard; break;
    }
  }
  traits = t;
}

bool MirrorTextView::shouldChangeText(ui::TextInputHost&, TextRange, const std::u16string& replacement) {
  // Matches a lone line break; pasted text with a break among other characters goes on as an edit.
  if (replacement == u"\n" && !multiLine_ && live_) {
    // A single-line field acts on Return (search, send, next) instead of breaking the line.
    link->key(PadLink::Key::ENTER);
    return false;
  }
  return true;
}

void MirrorTextView::textDidChange(ui::TextInputHost&) {
  const std::u16string& now = text();
  if (quiet_ || !live_) {
    before_ = now;
    return;
  }
  const std::size_t nb = before_.size();
  const std::size_t nn = now.size();
  const std::size_t m = std::min(nb, nn);
  // `p` counts equal units at the front and `q` at the back; `q` stops at m - p so that the two
  // cannot overlap. "cat" to "cart" gives p 2, q 1 and edit(2, 2, "r"), with the caret expected at
  // 3.
  std::size_t p = 0;
  while (p < m && before_[p] == now[p]) ++p;
  // Never split a surrogate pair: the glasses get whole characters.
  if (p > 0 && p < nn && isTrailingSurrogate(now[p])) --p;
  std::size_t q = 0;
  while (q < m - p && before_[nb - 1 - q] == now[nn - 1 - q]) ++q;
  // A common tail must not begin with the second half of a pair, so that unit goes back into the
  // replacement.
  if (q > 0 && isTrailingSurrogate(now[nn - q])) --q;
  if (p == nb && p == nn) return;

  link->edit(std::int64_t(p), std::int64_t(nb - q), utf8(std::u16string_view(now).substr(p, nn - q - p)));
  before_ = now;
  // The glasses' caret is expected right after what was replaced.
  sentStart_ = sentEnd_ = std::int64_t(nn - q);
}

void MirrorTextView::selectionDidChange(ui::TextInputHost&) {
  if (quiet_ || !live_) return;
  // Looked at once the keystroke has been handled whole, so a caret that only follows the typed
  // text matches what the edit left and nothing goes out.
  DispatchQueue::main().async([weak = weak()] {
    auto self = weak.lock();
    if (!self) return;
    MirrorTextView& v = **self;
    if (!v.live_) return;
    // After "cart" the expected caret is 3 to 3, so finding it there sends nothing; moved to 1, it
    // goes out as select(1, 1).
    const TextRange r = v.selectedRange();
    if (r.location == v.sentStart_ && r.end() == v.sentEnd_) return;
    v.sentStart_ = r.location;
    v.sentEnd_ = r.end();
    v.link->select(v.sentStart_, v.sentEnd_);
  });
}

}  // namespace tavro
