/*
 * Runs the introductory tour, a fixed table of pages shown one at a time with pictures, words and
 * progress dots. Buttons and swipes both change the page through `go`, which records the direction
 * and then the page; `body` rebuilds from these and slides the new page in. Skip on the first page
 * and done on the last both end in `finish`. The last page adds the box for not showing the tour
 * again and the sponsor button.
 */
#include "UI/Home/TourView.h"

#include <algorithm>
#include <chrono>

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Settings/SettingsView.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/ScreenKit.h"

namespace tavro {

using namespace ui;

// The table is built on the first call and kept, so references into it stay valid. A page's index
// is its place here and not the number in its keys: "ptour_6_title" belongs to index 5. A page
// without picture names gets the wordmark.
const std::vector<TourView::Page>& TourView::pages() {
  static const std::vector<Page> table{
      {{}, "ptour_0_title", "ptour_0_body"},
      {{"tour_pair_button", "tour_pair_list"}, "ptour_1_title", "ptour_1_body"},
      {{"tour_touchpad"}, "ptour_2_title", "ptour_2_body"},
      {{"tour_controls"}, "ptour_3_title", "ptour_3_body"},
      {{"tour_languages"}, "ptour_4_title", "ptour_4_body"},
      {{}, "ptour_6_title", "ptour_6_body"},
  };
  return table;
}

// The first match wins: a named image, then a PNG in the "tour" folder, then one at the top level.
std::optional<Image> TourView::image(const std::string& name) {
  if (auto named = Image::named(name)) return named;
  if (auto inTour = Image::resourcePath(name, "png", "tour")) return Image::fromFile(*inTour);
  if (auto top = Image::resourcePath(name, "png")) return Image::fromFile(*top);
  return std::nullopt;
}

std::string TourView::bodyText(const std::string& key) {
  // These two texts have names put into them, translated by the same keys as the labels elsewhere,
  // so the words agree with what the user sees.
  if (key == "ptour_6_body") return S::t(key, S::t("sponsor_ulvo"));
  if (key == "ptour_4_body") return S::t(key, S::t("settings"), S::t("language"));
  return S::t(key);
}

std::optional<std::string> TourView::webAddress(const std::string& text) {
  // An address has a scheme ("https:") and no space or control character anywhere.
  const std::size_t colon = text.find(':');
  // The text must start with a letter, so ":x" and "1a:x" are refused while "a1:x" passes. The
  // cast is needed because `std::isalpha` is undefined for a negative char.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // This covers the part after the colon too. Bytes above 0x7F pass, so letters outside ASCII are
  // accepted.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return text;
}

void TourView::go(int index) const {
  // Has to come before the page changes, since it compares the old page with the new: 2 to 3 is
  // forward, 3 to 2 is not.
  forward = *page < index;
  // `pics` and `words` index the table without a check of their own, so the clamp is what keeps
  // them in range: asking for 6 with six pages stays at 5.
  withAnimation(Animation::spring(0.4), [&] { page = std::clamp(index, 0, last()); });
}

void TourView::swipe(double width) const {
  // A drag to the left has a negative width and goes forward. At either end, or when the drag is
  // no longer than `SWIPE`, the page stays.
  if (width < -SWIPE && *page < last()) go(*page + 1);
  if (width > SWIPE && *page > 0) go(*page - 1);
}

void TourView::finish() const {
  // With a callback set, closing the tour is left to it.
  if (onDone) {
    onDone();
  } else {
    dismiss();
  }
}

void TourView::openSponsor() const {
  openSponsor(SettingsView::sponsorURL());
}

void TourView::openSponsor(const std::string& setting) const {
  const std::optional<std::string> url = webAddress(setting);
  // A setting that is not an address makes the tap do nothing, without a toast.
  if (!url) return;
  // The copy shares the tour's toast, so an answer or a clear that comes after the tour has gone
  // touches nothing.
  auto shown = toast;
  openURL(*url, [shown](bool accepted) {
    if (accepted) return;
    shown = S::t("no_browser_to_open_the_link");
    spawn([shown]() -> Task {
      co_await sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(TOAST_S)));
      shown = std::nullopt;
    });
  });
}

// Going forward, the new page enters at the trailing edge while the old one leaves at the leading
// edge; going back swaps the two.
Transition TourView::slide() const {
  const bool ahead = *forward;
  return Transition::asymmetric(
      Transition::move(ahead ? Edge::trailing : Edge::leading).combined(Transition::opacity()),
      Transition::move(ahead ? Edge::leading : Edge::trailing).combined(Transition::opacity()));
}

Element TourView::pics(int index) const {
  const Page& p = pages()[static_cast<std::size_t>(index)];
  Elements column;
  if (p.pics.empty()) {
    column.push_back(Image("tavro_wordmark").resizable().scaledToFit().frame(FlexFrame{.maxWidth = 272}));
  } else {
    std::vector<ForEach::Item> items;
    for (const std::string& name : p.pics) {
      std::optional<Image> picture = image(name);
      // A picture that cannot be found leaves an empty element under its name. The name identifies
      // the item, so it should occur once per page.
      Element shown = picture ? Element(picture->resizable()
                                            .scaledToFit()
                                            .clipShape(RoundedRectangle(14))
                                            .overlay(RoundedRectangle(14).stroke(Theme::edge(), 1)))
                              : Element();
      items.push_back({name, shown});
    }
    column.push_back(ForEach(std::move(items)));
  }
  return VStack(HorizontalAlignment::center, 12, std::move(column)).fullSize();
}

Element TourView::words(int index) const {
  const Page& p = pages()[static_cast<std::size_t>(index)];
  // `body` limits the words to a height of 220, so a long translation has to scroll; a text that
  // fits does not bounce.
  return ScrollView(VStack(HorizontalAlignment::center, 10,
                           {Text(S::t(p.title))
                                .font(Font::system(22, FontWeight::bold))
                                .foregroundColor(Theme::ink())
                                .multilineTextAlignment(TextAlignment::center),
                            Text(bodyText(p.body))
                                .font(Font::system(15))
                                .foregroundColor(Theme::dim())
                                .lineSpacing(3)
                                .multilineTextAlignment(TextAlignment::center)})
                        .fullWidth())
      .scrollBounceBehavior(ScrollBounceBehavior::basedOnSize);
}

Element TourView::dots() const {
  const int count = static_cast<int>(pages().size());
  Elements capsules;
  for (int i = 0; i < count; ++i) {
    const bool current = i == *page;
    capsules.push_back(Capsule().fill(current ? Theme::accent() : Theme::muted()).frame(current ? 22 : 8, 8));
  }
  // The capsules are hidden from screen readers and replaced by one label, which counts from 1:
  // index 0 is read as step 1 of 6.
  return HStack(8, std::move(capsules))
      .animation(Animation::spring(0.35), *page)
      .accessibilityElement(AccessibilityChildren::ignore)
      .accessibilityLabel(S::t("ptour_step", *page + 1, count));
}

Element TourView::body() const {
  const bool onLast = *page == last();
  const bool hidden = hide.get();
  // The choice is stored at the tap itself; `finish` neither reads nor writes it.
  Element box = Button([this] { hide = !hide.get(); },
                       HStack(8, {Image::system(hidden ? "checkmark.square.fill" : "square")
                                      .foregroundColor(Theme::accent())
                                      .contentTransition(ContentTransition::symbolReplace),
                                  Text(S::t("ptour_dont_show")).font(Font::system(14)).foregroundColor(Theme::ink())}))
                    .buttonStyle(PressScale())
                    .transition(Transition::opacity());
  // The row keeps its height on pages without the box, so the pictures do not shift when it
  // appears.
  Element top = HStack({Spacer(), If(onLast, box)}).frame(FixedFrame{.height = 30});
  // The page number as identity makes each page a new view; without it the content would change in
  // place and no slide would play. Clipping keeps the moving pages inside their area.
  Element pictures = ZStack({pics(*page).id(*page).transition(slide())}).fullSize().clipped();
  Element text = ZStack({words(*page).id(*page).transition(slide())})
                     .frame(FlexFrame{.maxWidth = infinity, .maxHeight = 220})
                     .clipped();
  Element sponsor = Button([this] { openSponsor(); }, TavroButtonLabel(S::t("sponsor_ulvo")))
                        .buttonStyle(PressScale())
                        .padding(Edges::top, 12)
                        .transition(Transition::opacity().combined(Transition::move(Edge::bottom)));
  Element buttons = HStack(12, {Button(
                                    [this] {
                                      // The left button skips the tour on the first page and goes
                                      // back on later ones.
                                      if (*page == 0) {
                                        finish();
                                      } else {
                                        go(*page - 1);
                                      }
                                    },
                                    TavroButtonLabel(*page == 0 ? S::t("ptour_skip") : S::t("back")))
                                    .buttonStyle(PressScale()),
                                Button(
                                    [this, onLast] {
                                      if (onLast) {
                                        finish();
                                      } else {
                                        go(*page + 1);
                                      }
                                    },
                                    TavroButtonLabel(onLast ? S::t("ptour_done") : S::t("ptour_next"), true))
                                    .buttonStyle(PressScale())});
  Element screen = VStack(HorizontalAlignment::center, 0,
                          {top, pictures, dots().padding(Edges::top, 18), text.padding(Edges::top, 14),
                           If(onLast, sponsor), buttons.padding(Edges::top, 14)})
                       .padding(EdgeInsets{12, 20, 20, 20})
                       .background(Theme::bg())
                       .navigationBarHidden(true)
                       .animation(Animation::spring(0.4), *page);
  // The page changes only when the drag ends, and only the horizontal distance counts, so a mostly
  // vertical drag goes nowhere.
  return tavroToast(screen, toast.binding()).gesture(DragGesture(30).onEnded([this](const DragValue& v) {
    swipe(v.translation.width);
  }));
}

}  // namespace tavro
