/*
 * Turns the JSON that the glasses send into the list of their settings screens and the rows of one
 * screen. Each row's kind picks its control, and its value is first reduced to text, so that
 * toggles, choices and sliders can all share one store of values not yet confirmed. A change goes
 * from the control to `push`, which notes the new value there and sends it. The rows are then
 * rebuilt with the noted value in place of the reported one until the store is emptied.
 */
#include <algorithm>
#include <charconv>
#include <map>

#include "Platform/Strings/S.h"
#include "UI/Settings/GlassesSettingsView.h"
#include "UI/Shell/Kit/ScreenKit.h"
#include "UI/Shell/Kit/SharedViews.h"

namespace tavro {

using namespace ui;

namespace {

// A decimal integer as the glasses write one into a text: an optional sign and digits, nothing
// else; none for anything else or a number beyond 64 bits.
std::optional<std::int64_t> decimal(const std::string& text) {
  // A view into `text`, so the sign can be dropped without copying.
  std::string_view digits = text;
  // One sign at most: from_chars takes a minus but no plus.
  const bool plus = !digits.empty() && digits.front() == '+';
  // Removing the plus also rules out a second sign: "+5" becomes "5", while "+-5" leaves "-5" with
  // no sign allowed any more and fails the digit test.
  if (plus) digits.remove_prefix(1);
  // The count of sign characters to skip in the digit test; the minus itself stays in for the
  // parser. With "-" alone the size equals this count, and with an empty text both are 0, so
  // neither passes as a number.
  const std::size_t first = !plus && !digits.empty() && digits.front() == '-' ? 1 : 0;
  if (digits.size() == first ||
      !std::all_of(digits.begin() + first, digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  std::int64_t out = 0;
  // Only the range can still fail here, as the characters are checked: "9223372036854775808" is
  // one above the 64-bit maximum and gives none.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::string lower(std::string text) {
  // Changes ASCII letters only and leaves the bytes of multi-byte UTF-8 characters as they are.
  // Taking each byte as unsigned matters, since `tolower` is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return ch < 0x80 ? char(std::tolower(ch)) : char(ch); });
  return text;
}

// A text field of an entry or row, or none when it is missing or not a text.
std::optional<std::string> field(const Wire::Dict& d, const char* key) {
  return Wire::text(d, key);
}

// One card of entries, a line between neighbours and none after the last.
Element dividedCard(const std::vector<Element>& entries) {
  std::vector<ForEach::Item> items;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Elements parts{entries[i]};
    // Written as `i + 1 < size` because `size - 1` would wrap round for an empty list. Three
    // entries get lines after the first and second.
    if (i + 1 < entries.size()) parts.push_back(Divider(Theme::line()));
    // Entries have no identity of their own here, so their position serves as one.
    items.push_back({std::to_string(i), Group(parts)});
  }
  return tavroRise(Card(ForEach(std::move(items))), 0);
}

const std::map<std::string, std::string>& screenSymbols() {
  static const std::map<std::string, std::string> symbols = {
      {"SetWifi", "wifi"},
      {"SetBluetooth", "dot.radiowaves.left.and.right"},
      {"SetApps", "square.grid.2x2"},
      {"SetDisplay", "sun.max"},
      {"SetSound", "speaker.wave.2"},
      {"SetNotifications", "bell"},
      {"SetUlvo", "circle.circle"},
      {"SetBattery", "battery.75percent"},
      {"SetStorage", "internaldrive"},
      {"SetPrivacy", "hand.raised"},
      {"SetSecurity", "lock"},
      {"SetLanguages", "globe"},
      {"SetAccounts", "person.crop.circle"},
      {"SetAccessibility", "accessibility"},
      {"SetDateTime", "clock"},
      {"SetDeveloper", "hammer"},
      {"SetAbout", "info.circle"},
  };
  return symbols;
}

}  // namespace

std::string GlassesSettingsView::icon(const std::string& id) {
  // Screens with an id outside the table get the plain gear, so a screen the table does not know
  // still has a symbol.
  const auto& symbols = screenSymbols();
  const auto it = symbols.find(id);
  return it == symbols.end() ? "gearshape" : it->second;
}

std::string GlassesSettingsView::string(const Wire::Dict* value) {
  // A missing value, a JSON null and a discarded parse result all become the empty text, which the
  // rows treat as having no value.
  if (!value || value->is_null() || value->is_discarded()) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
  // Has to come before the integer test, which is also true of unsigned numbers. Otherwise a value
  // above the signed maximum, such as 18446744073709551615, would turn negative.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  if (value->is_number_float()) {
    char buffer[64];
    // Writes the shortest text that reads back as the same number, so 0.1 stays "0.1", and does
    // not depend on the locale. The buffer is ample for that form.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value->get<double>());
    return ec == std::errc() ? std::string(buffer, end) : std::string();
  }
  return value->dump();
}

void GlassesSettingsView::push(const std::string& screenId, const std::string& key, const std::string& value) const {
  // Noted before sending, so the control shows the choice at once without waiting for the reply.
  // An action passes an empty value and has nothing to show, so it leaves no note.
  if (!value.empty()) pending.modify([&](auto& p) { p[key] = value; });
  ask("set", screenId, key, value);
}

// Shared by the list of screens, which gives an icon, and by action rows, which give none and so
// start at the title. An empty summary is treated like a missing one and adds no second line.
Element GlassesSettingsView::linkRow(const std::optional<std::string>& icon, const std::string& title,
                                     const std::optional<std::string>& summary) {
  Elements lines{Text(title).font(Font::system(15)).foregroundColor(Theme::ink())};
  if (summary && !summary->empty()) {
    lines.push_back(Text(*summary).font(Font::system(12)).foregroundColor(Theme::dim()).lineLimit(2));
  }
  Elements parts;
  if (icon) {
    parts.push_back(
        Image::system(*icon).font(Font::system(17)).foregroundColor(Theme::ink()).frame(FixedFrame{.width = 24}));
  }
  parts.push_back(VStack(HorizontalAlignment::leading, 2, lines));
  parts.push_back(Spacer());
  parts.push_back(Image::system("chevron.right")
                      .font(Font::footnote().weight(FontWeight::semibold))
                      .foregroundColor(Theme::hint()));
  return HStack(12, parts).padding(Edges::vertical, 12).contentShape();
}

Element GlassesSettingsView::screenList(const std::vector<Wire::Dict>& list) const {
  std::vector<Element> entries;
  for (const Wire::Dict& entry : list) {
    const std::string id = field(entry, "id").value_or("");
    // An entry without a title shows its id, so it can still be told apart and opened.
    const std::string title = field(entry, "title").value_or(id);
    entries.push_back(Button([this, id, title] { open(id, title); }, linkRow(icon(id), title, field(entry, "summary")))
                          .buttonStyle(PressScale()));
  }
  return dividedCard(entries);
}

Element GlassesSettingsView::screenRows(const Wire::Dict& shown) const {
  // The reply's own id comes first, so changes are sent to the screen the rows belong to; the id
  // that was opened stands in when the reply has none.
  const std::string screenId = field(shown, "id").value_or(openScreen->value_or(""));
  const std::optional<std::vector<Wire::Dict>> rows = objectsOf(shown, "rows");
  // A missing list, a list with an entry that is not an object and an empty list all lead to the
  // same note.
  if (!rows || rows->empty()) {
    return tavroRise(Card(Text(S::tr("nothing_to_show", "Nothing on this screen can be shown from here yet."))
                              .font(Font::system(13))
                              .foregroundColor(Theme::dim())),
                     0);
  }
  std::vector<Element> entries;
  for (const Wire::Dict& r : *rows) entries.push_back(row(screenId, r));
  return dividedCard(entries);
}

Element GlassesSettingsView::row(const std::string& screenId, const Wire::Dict& r) const {
  const std::string key = field(r, "key").value_or("");
  const std::string title = field(r, "title").value_or(key);
  const std::string summary = field(r, "summary").value_or("");
  const std::string kind = field(r, "kind").value_or("info");
  const auto value = r.find("value");
  const auto waitingValue = pending->find(key);
  // A noted value wins over the reported one. Without this a control would jump back to its old
  // setting while the change is on its way.
  const std::string shown =
      waitingValue != pending->end() ? waitingValue->second : string(value == r.end() ? nullptr : &*value);

  if (kind == "toggle") {
    // Compared without regard to case, so "True" from the glasses and the "true" noted by a tap
    // both read as on.
    const bool on = lower(shown) == "true";
    // The getter returns the state this pass was built with, and the setter only sends. The switch
    // moves because the noted value causes the row to be built again.
    Elements lines{Toggle(Binding<bool>([on] { return on; },
                                        [this, screenId, key](bool v) { push(screenId, key, v ? "true" : "false"); }),
                          Text(title).foregroundColor(Theme::ink()))
                       .tint(Theme::accent())};
    if (!summary.empty()) lines.push_back(Text(summary).font(Font::caption()).foregroundColor(Theme::dim()));
    return VStack(HorizontalAlignment::leading, 2, lines).padding(Edges::vertical, 8);
  }
  if (kind == "choice") {
    std::vector<std::string> options;
    if (auto list = Wire::array(r, "options")) {
      for (const Wire::Dict& option : *list) options.push_back(string(&option));
    }
    // A choice's value is an index into its options: "2" picks the third. Text that is not a
    // number counts as 0, the first option.
    const std::int64_t current = decimal(shown).value_or(0);
    // Guards the lookup below. With three options, "7" or "-1" marks none of them and the button
    // shows a dash.
    const bool inRange = current >= 0 && current < static_cast<std::int64_t>(options.size());
    Elements items;
    for (std::size_t i = 0; i < options.size(); ++i) {
      // The index is sent, not the option's wording, and is copied because the loop moves on.
      auto choose = [this, screenId, key, i] { push(screenId, key, std::to_string(i)); };
      if (static_cast<std::int64_t>(i) == current) {
        items.push_back(Button(Label(options[i], "checkmark"), choose));
      } else {
        items.push_back(Button(options[i], choose));
      }
    }
    const Element face = HStack(4, {Text(inRange ? options[static_cast<std::size_t>(current)] : "—")
                                        .contentTransition(ContentTransition::opacity),
                                    Image::system("chevron.up.chevron.down").font(Font::caption2())})
                             .font(Font::system(14, FontWeight::medium))
                             .foregroundColor(Theme::accent())
                             .padding(Edges::horizontal, 12)
                             .padding(Edges::vertical, 7)
                             .background(Theme::cardHi(), Capsule());
    return HStack({Text(title).foregroundColor(Theme::ink()), Spacer(8), Menu(items, face)})
        .padding(Edges::vertical, 8);
  }
  if (kind == "slider") {
    // The slider holds its position in its own state, which outlives a rebuild. Putting the value
    // in the identity, as in "volume=40" turning into "volume=55", makes a new slider that starts
    // from the new value.
    return MirrorSliderRow(title, decimal(shown).value_or(0),
                           [this, screenId, key](int v) { push(screenId, key, std::to_string(v)); })
        .id(key + "=" + shown);
  }
  if (kind == "action") {
    return Button([this, screenId, key] { push(screenId, key, ""); }, linkRow(std::nullopt, title, summary))
        .buttonStyle(PressScale());
  }
  // Plain information ends up here, and so does a kind not handled above, which is then shown
  // read-only. The summary fills in when there is no value.
  return TavroKV(title, shown.empty() ? summary : shown);
}

// The starting value is held to 0 to 100 before it becomes a double: 130 starts at 100 and -5 at
// 0. It only seeds the state; later movement belongs to the slider.
MirrorSliderRow::MirrorSliderRow(std::string title, std::int64_t initial, std::function<void(int)> onCommit)
    : title(std::move(title)),
      onCommit(std::move(onCommit)),
      v(static_cast<double>(std::max<std::int64_t>(0, std::min<std::int64_t>(100, initial)))) {}

Element MirrorSliderRow::body() const {
  return PercentSlider(title, v.binding(), true, [this](std::int64_t at) {
    if (onCommit) onCommit(static_cast<int>(at));
  });
}

}  // namespace tavro
