// The navigation deck under the pad: media keys, a cross of arrows, a cross of page steps and
// the system keys, all sent through the screen's link.
#include <algorithm>

#include "Platform/Strings/S.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Touchpad/TouchpadView.h"

namespace tavro {

using namespace ui;

namespace {

constexpr double ARROW_SIZE = 22;
constexpr std::int64_t VOLUME_REPEAT_MS = 250;
constexpr std::int64_t ARROW_REPEAT_MS = 90;
constexpr std::int64_t PAGE_REPEAT_MS = 450;

DeckKey keyKey(const std::shared_ptr<PadLink>& link, std::string label, double size, std::int64_t repeatMs,
               std::int64_t code) {
  return DeckKey(std::move(label), size, false, repeatMs, [link, code] { link->key(code); });
}

DeckKey pageKey(const std::shared_ptr<PadLink>& link, std::string label, std::int64_t a, std::int64_t b) {
  return DeckKey(std::move(label), ARROW_SIZE, true, PAGE_REPEAT_MS, [link, a, b] { link->page(a, b); });
}

// A transparent filler that shares a row's width with the keys beside it.
Element filler() {
  return Element(Color::clear()).frame(FlexFrame{.maxWidth = infinity, .maxHeight = 1});
}

}  // namespace

std::string TouchpadView::scrollWord() {
  return scrollWordOf(S::t("scroll_up"));
}

std::string TouchpadView::scrollWordOf(std::string word) {
  const std::string arrow = "↑";
  for (auto at = word.find(arrow); at != std::string::npos; at = word.find(arrow, at)) word.erase(at, arrow.size());
  const auto first = word.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return word.substr(first, word.find_last_not_of(" \t") - first + 1);
}

Element TouchpadView::cluster(const std::string& title, DeckKey up, DeckKey left, DeckKey down, DeckKey right) {
  // A cross without a caption keeps a caption's height, so its keys line up with its neighbour's.
  return VStack(0, {Text(title.empty() ? " " : title)
                        .font(Font::system(12))
                        .foregroundColor(Theme::dim())
                        .lineLimit(1)
                        .padding(Edges::bottom, 4),
                    HStack(gap, {filler(), up, filler()}), HStack(gap, {left, down, right}).padding(Edges::top, 6)})
      .fullWidth();
}

Element TouchpadView::deck() const {
  const std::shared_ptr<PadLink> l = *link;
  using K = PadLink::Key;
  Element media = GeometryReader([l](const GeometryProxy& g) {
    // Play/pause is 1.3 units wide, the volume keys one unit each, with two gaps between.
    const double u = std::max(0.0, (g.size.width - 2 * gap) / 3.3);
    return HStack(gap, {keyKey(l, S::t("vol_down"), 15, VOLUME_REPEAT_MS, K::VOLUME_DOWN).frame(FixedFrame{.width = u}),
                        keyKey(l, S::t("play_pause"), 15, 0, K::MEDIA_PLAY_PAUSE).frame(FixedFrame{.width = 1.3 * u}),
                        keyKey(l, S::t("vol_up"), 15, VOLUME_REPEAT_MS, K::VOLUME_UP).frame(FixedFrame{.width = u})});
  });
  Element crosses = HStack(VerticalAlignment::top, 16,
                           {cluster("", keyKey(l, "↑", ARROW_SIZE, ARROW_REPEAT_MS, K::DPAD_UP),
                                    keyKey(l, "←", ARROW_SIZE, ARROW_REPEAT_MS, K::DPAD_LEFT),
                                    keyKey(l, "↓", ARROW_SIZE, ARROW_REPEAT_MS, K::DPAD_DOWN),
                                    keyKey(l, "→", ARROW_SIZE, ARROW_REPEAT_MS, K::DPAD_RIGHT)),
                            cluster(scrollWord(), pageKey(l, "⇑", 1, 0), pageKey(l, "⇐", 0, -1), pageKey(l, "⇓", -1, 0),
                                    pageKey(l, "⇒", 0, 1))});
  Element system =
      HStack(gap, {keyKey(l, S::t("back"), 15, 0, K::BACK), keyKey(l, S::t("recenter"), 15, 0, PadLink::KEY_RECENTER),
                   keyKey(l, S::t("home"), 15, 0, K::HOME)});
  return VStack(0, {media.frame(FixedFrame{.height = DeckKey::height}).padding(Edges::top, 12),
                    crosses.padding(Edges::top, 12), system.padding(Edges::top, 12)});
}

}  // namespace tavro
