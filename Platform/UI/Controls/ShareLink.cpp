#include "Platform/UI/Controls/ShareLink.h"

#include <algorithm>
#include <optional>

#include "Platform/Strings/S.h"
#include "Platform/System/Share.h"
#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Animation/Transition.h"
#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/Font.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Hosts/UiLog.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Tree/If.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/Task.h"
#include "Platform/UI/Tree/View.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

namespace {

// Room kept between the callout and the button, and between the callout and the window's edges.
constexpr double GAP = 6;
constexpr double MARGIN = 12;
constexpr double MAX_WIDTH = 360;

// The button, and over it the callout, which stands above the button (below when there is no
// room above), as wide as its text needs up to the window's width, and takes no touches.
class CalloutAnchor final : public ElementImpl {
 public:
  CalloutAnchor(Element button, Element callout) : button_(std::move(button)), callout_(std::move(callout)) {}
  void build(Node& node) const override {
    std::vector<ChildEntry> entries;
    entries.push_back({button_, "button", nullptr});
    entries.push_back({callout_, "callout", nullptr});
    node.setChildren(std::move(entries));
  }
  Size measure(Node& node, Proposal p) const override { return measureView(node.child(0), p); }
  void place(Node& node, Rect frame, Proposal p) const override {
    placeView(node.child(0), frame, p);
    const Size window = node.tree().size();
    const double room = std::max(0.0, std::min(MAX_WIDTH, window.width - 2 * MARGIN));
    const Size s = measureView(node.child(1), {room, std::nullopt});
    const double x = std::clamp(frame.midX() - s.width / 2, MARGIN, std::max(MARGIN, window.width - MARGIN - s.width));
    const double above = frame.y - GAP - s.height;
    const double top = node.tree().safeArea().top;
    const double y = above >= top ? above : frame.maxY() + GAP;
    placeView(node.child(1), {x, y, s.width, s.height}, Proposal::of(s));
  }
  std::optional<double> firstBaseline(Node& node, Proposal p) const override { return baselineView(node.child(0), p); }
  void draw(Node& node, DrawContext& ctx) const override {
    if (Node* b = node.child(0)) b->draw(ctx);
    if (Node* c = node.child(1)) c->draw(ctx);
  }
  Node* hitTest(Node& node, Point p) const override {
    Node* b = node.child(0);
    return b ? b->hitTest(p) : nullptr;
  }

 private:
  Element button_;
  Element callout_;
};

// A tooltip's look: dark on a light screen, light on a dark one, so it stands off any panel.
Element calloutFace(const std::string& text) {
  return Text(text)
      .font(Font::footnote())
      .foregroundColor(Color::dynamic(0xFFFFFF, 0x1C1C1E))
      .multilineTextAlignment(TextAlignment::center)
      .padding(EdgeInsets{8, 12, 8, 12})
      .background(Color::dynamic(0x3A3A3C, 0xE5E5EA), RoundedRectangle(10));
}

struct ShareControl : View<ShareControl> {
  ShareControl(ShareItem i, Element l) : item(std::move(i)), label(std::move(l)) {}

  ShareItem item;
  Element label;
  // What the callout says now; none: no callout.
  State<std::optional<std::string>> said;

  Element body() const {
    const std::optional<std::string> shown = *said;
    Element button = Button::acting([this](Node&) { share(); }, label);
    Element callout = If(shown.has_value(), calloutFace(shown.value_or("")).transition(Transition::opacity()));
    return Element(std::make_shared<CalloutAnchor>(button, callout)).animation(Animation::easeInOut(0.2), shown);
  }

  void share() const {
    const std::optional<std::filesystem::path> saved = Share::shared()->share(item);
    const std::string text = saved ? S::t("saved_to", saved->string()) : S::t("could_not_save_the_text");
    uiLog(saved ? LogLevel::info : LogLevel::warning, saved ? text : "the text could not be shared");
    said = text;
    // The clear belongs to this button and ends with it; a newer text keeps its own time.
    spawn([said = said, text]() -> Task {
      co_await sleep(ShareLink::CALLOUT_TIME);
      if (*said == std::optional<std::string>(text)) said = std::nullopt;
    });
  }
};

}  // namespace

ShareLink::ShareLink(std::string item, std::string subject, std::string message, Element label)
    : Element(ShareControl({std::move(item), std::move(subject), std::move(message)}, std::move(label))) {}

}  // namespace tavro::ui
