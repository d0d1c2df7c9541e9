/*
 * Keeps a list of presentations for a view tree and draws them over everything else. Presenting
 * adds a record with an id and marks the layer dirty; the layer's next build turns the records, in
 * order, into child nodes, which set up their content's environment, place it by kind and draw it
 * by the progress of the transition. Taking a record out makes its node leave with the same
 * animation. `close` also runs the presenter's callback, while `dismiss` removes the record
 * silently. The cards of alerts, dialogs and menus are built with the id of their presentation, so
 * their buttons can close it.
 */
#include "Platform/UI/Navigation/Presentation.h"

#include <algorithm>

#include "Platform/Strings/S.h"
#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Controls/Divider.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Controls/TextElement.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Input/Gestures.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

// The platform's look of presentations.
constexpr double SHEET_GAP = 10;  // between the status bar and a sheet's top edge
constexpr double SHEET_RADIUS = 10;
constexpr double ALERT_WIDTH = 270;
constexpr double MENU_WIDTH = 250;
// A sheet dragged down this far (of its height), or flicked down this fast, closes.
constexpr double SHEET_CLOSE_FRACTION = 0.25;
constexpr double SHEET_CLOSE_SPEED = 800;

Color sheetBackground() {
  return Color::dynamic(0xFFFFFF, 0x1C1C1E);
}
Color cardBackground() {
  return Color::dynamic(0xF2F2F2, 0x2C2C2E);
}
Color pressedRow() {
  return Color::dynamic(0xD9D9DB, 0x3A3A3C);
}
Color red() {
  return Color::dynamic(0xFF3B30, 0xFF453A);
}
Color hairline() {
  return Color::dynamic(0xC8C7CC, 0x48484A);
}

const Animation& presentAnimation() {
  static const Animation a = Animation::spring(0.45, 0);
  return a;
}

// ---- the cards of alerts, dialogs and menus ----

// A row of a card: lit while pressed.
class CardRowStyle final : public ButtonStyle {
 public:
  // A row that isn't pressed paints a clear background, so the card's own colour shows through.
  Element makeBody(const ButtonStyleConfiguration& c) const override {
    return c.label.background(c.isPressed ? pressedRow() : Color::clear());
  }
};

// Rebuilds a button as a row of a card that runs the button's action and then closes presentation
// `id`. An element that is no button gives an empty element. The label is semibold when `bold` is
// set or the role is cancel.
Element cardButton(PresentationCenter::Id id, const Element& action, double height, double fontSize, bool bold) {
  auto info = buttonInfo(action);
  if (!info) return Element();
  Color color = info->role == ButtonRole::destructive ? red() : Color::accent();
  FontWeight weight = bold || info->role == ButtonRole::cancel ? FontWeight::semibold : FontWeight::regular;
  Element label = Text(info->title)
                      .font(Font::system(fontSize, weight))
                      .lineLimit(2)
                      .multilineTextAlignment(TextAlignment::center)
                      .environment([color, role = info->role](EnvironmentValues& v) {
                        // The tint is read from the environment the label ends up in, so it can't
                        // be settled while the card is being built. A destructive label keeps its
                        // red whatever the tint.
                        v.foreground = role == ButtonRole::destructive ? color : v.tintOrAccent();
                      })
                      .padding(Edges::horizontal, 12)
                      .frame(FlexFrame{.maxWidth = infinity, .minHeight = height})
                      .contentShape();
  auto press = info->press;
  return Button::acting(
             [press, id](Node& at) {
               // The action runs first, then the presentation closes (and its flag goes false), so
               // an action may still read what the presentation was shown for.
               ViewTree& tree = at.tree();
               // The tree was fetched before this call because the action may change the views;
               // `at` isn't used again after it.
               press(&at);
               tree.presentations().close(id);
             },
             label, info->role, info->title)
      .buttonStyle(CardRowStyle());
}

bool isCancel(const Element& e) {
  auto info = buttonInfo(e);
  return info && info->role == ButtonRole::cancel;
}

// What a presentation is, in the tree: the backdrop, the sheet or card, and the content.
struct PresentationData final : NodeData {
  // Held by pointer because the content's environment shares it: `place` writes new values into
  // the same object, and the content sees them without a new environment.
  std::shared_ptr<ContainerGeometry> geometry = std::make_shared<ContainerGeometry>();
  // The environment `contentEnv` was copied from. `build` compares it with the node's current one
  // to tell when the copy is out of date.
  EnvPtr parentEnv;
  EnvPtr contentEnv;
  Rect panel;  // the sheet or card, without a drag
  // How far a finger has pulled the sheet down, in points. It is added when drawing and is never
  // part of `panel`, so a drag needs no new layout.
  double drag = 0;
  // While this runs, `draw` uses its value instead of `drag`.
  Animated<double> snap{0.0};
};

class PresentationElement final : public ElementImpl {
 public:
  PresentationElement(PresentationKind kind, Element content, PresentationCenter::Id id, Rect anchor)
      : kind_(kind), content_(std::move(content)), id_(id), anchor_(anchor) {}

  Role role() const override { return Role::presentation; }
  // The custom transition leaves the motion to `draw`, which slides, fades or scales each kind by
  // the node's transition progress.
  const Transition* transition() const override {
    static const Transition t = Transition::custom();
    return &t;
  }

  void build(Node& node) const override {
    auto& d = node.data<PresentationData>();
    // The environment is copied on the first build and again only when the presenter's is another
    // object. Otherwise the content gets the same pointer as before.
    if (!d.contentEnv || d.parentEnv != node.envPtr()) {
      auto env = std::make_shared<EnvironmentValues>(node.env());
      ViewTree* tree = &node.tree();
      PresentationCenter::Id id = id_;
      // Captures the tree and the id, not the node, so the action still works after a rebuild.
      // Calling it once the presentation is gone does nothing, since `close` ignores unknown ids.
      env->dismiss = DismissAction([tree, id] { tree->presentations().close(id); });
      env->presentation = std::make_shared<PresentationScope>(PresentationScope{kind_, id_});
      env->navigation = nullptr;  // its own screen: no bar of the presenter's to write to
      env->container = d.geometry;
      env->inListRow = false;
      d.contentEnv = env;
      d.parentEnv = node.envPtr();
    }
    node.setChild(content_, d.contentEnv);
  }

  // Takes the whole of what is offered; a side without a proposal counts as zero.
  Size measure(Node&, Proposal p) const override { return {p.width.value_or(0), p.height.value_or(0)}; }

  // Works out the resting place of the sheet or card. In each case the geometry is written before
  // the content is placed, so content that reads its container while being placed finds this
  // pass's values.
  void place(Node& node, Rect frame, Proposal) const override {
    auto& d = node.data<PresentationData>();
    ViewTree& tree = node.tree();
    const EdgeInsets safe = tree.safeArea();
    Node* content = node.child(0);
    switch (kind_) {
      case PresentationKind::sheet: {
        // The sheet reaches the bottom edge of the frame, but its content stops above the bottom
        // safe area. With a frame 844 high at y 0 and safe insets of 47 and 34, the sheet starts
        // at 0 + 47 + 10 = 57 and is 787 high, and the content gets 753.
        Rect sheet{frame.x, frame.y + safe.top + SHEET_GAP, frame.width,
                   std::max(0.0, frame.height - safe.top - SHEET_GAP)};
        Rect inner{sheet.x + safe.leading, sheet.y, std::max(0.0, sheet.width - safe.horizontal()),
                   std::max(0.0, sheet.height - safe.bottom)};
        *d.geometry = {sheet, inner};
        d.panel = sheet;
        placeCentred(content, inner);
        break;
      }
      case PresentationKind::fullScreenCover: {
        Rect inner = tree.safeRect();
        *d.geometry = {frame, inner};
        d.panel = frame;
        placeCentred(content, inner);
        break;
      }
      case PresentationKind::alert: {
        Proposal q{ALERT_WIDTH, std::nullopt};
        Size s = measureView(content, q);
        // The width is fixed and the height follows the content, but never exceeds the safe
        // area's.
        Rect card =
            alignedRect(tree.safeRect(), {ALERT_WIDTH, std::min(s.height, tree.safeRect().height)}, Alignment::center);
        *d.geometry = {card, card};
        d.panel = card;
        placeView(content, card, Proposal::of(card.size()));
        break;
      }
      case PresentationKind::confirmationDialog: {
        // Leaves 8 points at each side, and the card ends 8 points above the bottom safe area. In
        // a frame of 390 by 844 with a bottom inset of 34, a card 200 high is 374 wide and starts
        // at 844 - 34 - 8 - 200 = 602.
        double width = std::max(0.0, frame.width - 16);
        Proposal q{width, std::nullopt};
        Size s = measureView(content, q);
        Rect card{frame.x + 8, frame.maxY() - safe.bottom - 8 - s.height, width, s.height};
        *d.geometry = {card, card};
        d.panel = card;
        placeView(content, card, Proposal::of(card.size()));
        break;
      }
      case PresentationKind::menu: {
        Proposal q{MENU_WIDTH, std::nullopt};
        Size s = measureView(content, q);
        Rect safeRect = tree.safeRect();
        // Lines the menu's right edge up with the anchor's, then keeps it 8 points inside the safe
        // area. With a safe area from 0 to 390, an anchor ending at 380 gives x = 130, and one
        // ending at 100 gives -150, raised to 8. `std::clamp` needs its bounds in order, so the
        // safe area must be at least 266 wide.
        double x = std::clamp(anchor_.maxX() - MENU_WIDTH, safeRect.x + 8, safeRect.maxX() - MENU_WIDTH - 8);
        double y = anchor_.maxY() + 8;
        // A menu that doesn't fit below its anchor goes above it, but not higher than 8 points
        // under the safe area's top. With an anchor at y 700, 40 high, and a safe area ending at
        // 810, a menu 132 high would run from 748 to 880, past 802, so it starts at 700 - 8 - 132
        // = 560.
        if (y + s.height > safeRect.maxY() - 8) y = std::max(safeRect.y + 8, anchor_.y - 8 - s.height);
        Rect card{x, y, MENU_WIDTH, s.height};
        *d.geometry = {card, card};
        d.panel = card;
        placeView(content, card, Proposal::of(card.size()));
        break;
      }
    }
  }

  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  // A screen's content takes the size it asks for within the area offered, centred, as the
  // window's root does.
  static void placeCentred(Node* content, Rect area) {
    // The same proposal serves for measuring and placing, so the content is laid out under the
    // terms its size was computed for.
    Proposal p = Proposal::of(area.size());
    placeView(content, alignedRect(area, measureView(content, p), Alignment::center), p);
  }

  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<PresentationData>();
    // Clamped so that progress outside 0 to 1 can't move a panel past its resting place or give an
    // alpha out of range.
    const double p = std::clamp(node.transitionProgress(), 0.0, 1.0);
    Rect full = node.frame();
    Rect panel = d.panel;
    double drag = d.drag;
    // A running snap needs further frames, so each frame drawn during it asks for the next.
    if (d.snap.isRunning(ctx.now)) {
      ctx.keepAnimating();
      drag = d.snap.at(ctx.now);
    }
    auto backdrop = [&](double alpha) {
      if (alpha <= 0) return;
      ctx.setSource(Color::black().opacity(alpha));
      cairo_rectangle(ctx.cr, full.x, full.y, full.width, full.height);
      cairo_fill(ctx.cr);
    };
    switch (kind_) {
      case PresentationKind::sheet: {
        // Adds the slide of the transition to the finger's drag. A sheet 800 high at progress 0.5
        // without a drag is drawn 400 lower. The backdrop fades with both: fully shown but dragged
        // down by a quarter, its alpha is 0.4 * 1 * 0.75 = 0.3.
        double travel = (1 - p) * panel.height + drag;
        backdrop(0.4 * p * (1 - std::min(1.0, drag / std::max(1.0, panel.height))));
        cairo_save(ctx.cr);
        cairo_translate(ctx.cr, 0, travel);
        // Made longer by the corner radius so that the rounded bottom corners fall below the panel
        // and only the top ones show.
        Rect shape{panel.x, panel.y, panel.width, panel.height + SHEET_RADIUS};
        cairo_new_path(ctx.cr);
        RoundedRectangle(SHEET_RADIUS, CornerStyle::circular).addPath(ctx.cr, shape);
        ctx.setSource(sheetBackground());
        cairo_fill_preserve(ctx.cr);
        cairo_clip(ctx.cr);
        // The content draws in coordinates shifted down by `travel`, so the clip is shifted up by
        // as much to cover the same part of the window. Working on a copy leaves the caller's clip
        // as it was.
        DrawContext inner = ctx;
        inner.clip = ctx.clip.offsetBy(0, -travel).intersected(panel);
        ElementImpl::draw(node, inner);
        cairo_restore(ctx.cr);
        break;
      }
      case PresentationKind::fullScreenCover: {
        // Starts a full height below and slides up. It has no backdrop, as its own background
        // fills the whole frame.
        double travel = (1 - p) * full.height;
        cairo_save(ctx.cr);
        cairo_translate(ctx.cr, 0, travel);
        ctx.setSource(sheetBackground());
        cairo_rectangle(ctx.cr, full.x, full.y, full.width, full.height);
        cairo_fill(ctx.cr);
        DrawContext inner = ctx;
        inner.clip = ctx.clip.offsetBy(0, -travel);
        ElementImpl::draw(node, inner);
        cairo_restore(ctx.cr);
        break;
      }
      case PresentationKind::alert:
      case PresentationKind::menu: {
        bool alert = kind_ == PresentationKind::alert;
        backdrop((alert ? 0.2 : 0.05) * p);
        // An alert shrinks into place and a menu grows: at progress 0.5 their scales are 1.075 and
        // 0.9. The alert scales about its centre, the menu about the middle of its top edge.
        double scale = alert ? lerp(1.15, 1.0, p) : lerp(0.8, 1.0, p);
        double ax = panel.midX();
        double ay = alert ? panel.midY() : panel.y;
        paintWithAlpha(ctx, panel.insetBy(-4, -4), p, [&] {
          cairo_save(ctx.cr);
          // Moving the pivot to the origin, scaling and moving it back keeps that point still on
          // screen; scaling alone would also shift the card.
          cairo_translate(ctx.cr, ax, ay);
          cairo_scale(ctx.cr, scale, scale);
          cairo_translate(ctx.cr, -ax, -ay);
          ElementImpl::draw(node, ctx);
          cairo_restore(ctx.cr);
        });
        break;
      }
      case PresentationKind::confirmationDialog: {
        backdrop(0.2 * p);
        // The distance from the card's top to the frame's bottom, so at progress 0 the card is
        // just out of view. A card at y 602 in a frame ending at 844 travels 242.
        double travel = (1 - p) * (full.maxY() - panel.y);
        cairo_save(ctx.cr);
        cairo_translate(ctx.cr, 0, travel);
        DrawContext inner = ctx;
        inner.clip = ctx.clip.offsetBy(0, -travel);
        ElementImpl::draw(node, inner);
        cairo_restore(ctx.cr);
        break;
      }
    }
  }

  // Presentations are modal: what the content does not take, the presentation does.
  Node* hitTest(Node& node, Point p) const override {
    // A touch beside the card therefore lands on this node, and so `track` gets to see it.
    if (Node* inner = ElementImpl::hitTest(node, p)) return inner;
    return &node;
  }

  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo& landing) const override;

  PresentationKind presentationKind() const { return kind_; }
  PresentationCenter::Id id() const { return id_; }

 private:
  PresentationKind kind_;
  Element content_;
  PresentationCenter::Id id_;
  Rect anchor_;
};

// A sheet follows a finger that drags it down and closes when let go far enough or fast.
class SheetDragTracker final : public SwipeTracker {
 public:
  // The base class decides when the sheet closes, from the two limits given here and the values
  // the overrides below hand it.
  explicit SheetDragTracker(Node& node) : SwipeTracker(node, Axis::vertical, SHEET_CLOSE_FRACTION, SHEET_CLOSE_SPEED) {}

 private:
  double& offset(Node& n) override { return n.data<PresentationData>().drag; }
  Animated<double>& snap(Node& n) override { return n.data<PresentationData>().snap; }
  double length(Node& n) override { return n.data<PresentationData>().panel.height; }
  void finish(Node& n) override {
    auto& d = n.data<PresentationData>();
    // It goes on down from where the finger left it.
    n.removalStart = std::clamp(1 - d.drag / std::max(1.0, d.panel.height), 0.0, 1.0);
    // The drag now lives on in `removalStart` and would count twice if kept. With a panel 800 high
    // dragged by 200, removal starts at progress 0.75, which `draw` turns into (1 - 0.75) * 800 =
    // 200, the same place. The snap is reset too, since a running one would override the zero.
    d.drag = 0;
    d.snap = Animated<double>(0.0);
    n.tree().presentations().close(static_cast<const PresentationElement&>(n.impl()).id());
  }
};

// A tap outside a dialog's or a menu's card closes it.
class OutsideTapTracker final : public TouchTracker {
 public:
  explicit OutsideTapTracker(Node& node) : node_(&node), token_(node.liveToken()) {}
  bool ended(const TouchInfo& info) override {
    // The node can go away while the finger is down, so the raw pointer is used only while its
    // token lives.
    if (token_.expired()) return false;
    auto& d = node_->data<PresentationData>();
    // Both ends of the touch must lie outside the card: a finger that slides off a row, or onto
    // the card from outside, closes nothing.
    if (d.panel.contains(info.touch.location) || d.panel.contains(info.start)) return false;
    node_->tree().presentations().close(static_cast<const PresentationElement&>(node_->impl()).id());
    return true;
  }

 private:
  Node* node_;
  std::weak_ptr<bool> token_;
};

// Alerts and full screen covers get no tracker, so a touch beside their content has no effect.
std::unique_ptr<TouchTracker> PresentationElement::track(Node& node, const TouchInfo&) const {
  switch (kind_) {
    case PresentationKind::sheet: return std::make_unique<SheetDragTracker>(node);
    case PresentationKind::confirmationDialog:
    case PresentationKind::menu: return std::make_unique<OutsideTapTracker>(node);
    default: return nullptr;
  }
}

struct LayerData final : NodeData {
  // The tree's round in which the set of presentations last changed, as noted by `build`.
  std::uint64_t round = 0;
};

// Shows the tree's presentations over everything, each over the window. Presenting and closing
// animate.
class PresentationLayerElement final : public ElementImpl {
 public:
  void build(Node& node) const override {
    auto& center = node.tree().presentations();
    // Done on each build so that the center marks the node now in use as dirty, even if the layer
    // got a new one.
    center.attach(&node);
    auto& d = node.data<LayerData>();
    // Taking the change also clears it, so a later build for another reason keeps the old round
    // and doesn't animate.
    if (center.takeChange()) d.round = node.tree().round();
    std::vector<ChildEntry> entries;
    for (const auto& r : center.records()) {
      Element e(std::make_shared<PresentationElement>(r.request.kind, r.request.content, r.id, r.request.anchor));
      // The key comes from the id, so a presentation keeps its node and state when others before
      // it close. A request without an environment uses the layer's own.
      entries.push_back({e, "p" + std::to_string(r.id), r.request.env ? r.request.env : node.envPtr()});
    }
    node.setChildren(std::move(entries));
  }
  // Gives the presentation animation only in the round in which a presentation came or went. In
  // other rounds it returns null and names no animation for the update.
  const std::optional<Animation>* scopedAnimation(const Node& node) const override {
    static const std::optional<Animation> a = presentAnimation();
    auto* d = node.existingData<LayerData>();
    return d && d->round == node.tree().round() ? &a : nullptr;
  }
  Size measure(Node&, Proposal p) const override { return {p.width.value_or(0), p.height.value_or(0)}; }
  void place(Node& node, Rect frame, Proposal p) const override {
    for (auto& c : node.children()) c->place(frame, p);
  }
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }
};

}  // namespace

// False where the environment carries no presentation, as well as inside the other kinds.
bool presentationIsSheet(const EnvironmentValues& env) {
  return env.presentation && env.presentation->kind == PresentationKind::sheet;
}

// ---- the center ----

PresentationCenter::PresentationCenter(ViewTree& tree) : tree_(tree) {
  // The hook captures this object, so it must not be called after the center is gone.
  tree_.setTextSelectionHook([this](Node& text) { offerCopy(text); });
}

// Shows a menu with a copy button at the text's frame. The text remembers the menu's id, which
// keeps further selection changes from stacking a second menu while the first still stands.
void PresentationCenter::offerCopy(Node& text) {
  Id current = TextElement::callout(text);
  if (current && isPresented(current)) return;
  Node* target = &text;
  // Both callbacks can outlive the text's node, so each checks this token before using the
  // pointer.
  std::weak_ptr<bool> token = text.liveToken();
  Elements items = {Button(S::t("copy"), [target, token] {
    if (!token.expired()) TextElement::copySelection(*target);
  })};
  // Choosing the button copies first and then closes the menu, which runs this callback. The
  // selection is thus still there for the copy and ends afterwards; a tap outside only ends it.
  Id id = presentMenu(text.frame(), items, text.envPtr(), [target, token] {
    if (!token.expired()) TextElement::endSelection(*target);
  });
  TextElement::setCallout(text, id);
}
PresentationCenter::~PresentationCenter() = default;

// Keeps the node with its token, because the pointer alone can't tell whether the layer still
// exists.
void PresentationCenter::attach(Node* layer) {
  layer_ = layer;
  layerToken_ = layer->liveToken();
}

bool PresentationCenter::takeChange() {
  return std::exchange(changed_, false);
}

// Without a live layer the flag just stays set, and the next layer to build picks up the records
// and animates them.
void PresentationCenter::changed() {
  changed_ = true;
  if (layer_ && !layerToken_.expired()) layer_->markDirty();
  tree_.setNeedsDisplay();
}

// The newest record goes last, which makes it the one `closeTop` closes.
PresentationCenter::Id PresentationCenter::present(Request request) {
  Id id = next_++;
  records_.push_back({id, std::move(request)});
  changed();
  return id;
}

// Swaps the content and environment in place; the kind, anchor and callback stay. It marks the
// layer dirty without going through `changed`, so the update doesn't count as presenting and isn't
// animated as such. An unknown id is ignored.
void PresentationCenter::replace(Id id, Element content, EnvPtr env) {
  for (auto& r : records_) {
    if (r.id != id) continue;
    r.request.content = std::move(content);
    r.request.env = std::move(env);
    if (layer_ && !layerToken_.expired()) layer_->markDirty();
    return;
  }
}

// Removes the record without running its `closed` callback, for callers that already know it is
// going. An unknown id is ignored.
void PresentationCenter::dismiss(Id id) {
  auto it = std::find_if(records_.begin(), records_.end(), [id](const Record& r) { return r.id == id; });
  if (it == records_.end()) return;
  records_.erase(it);
  changed();
}

void PresentationCenter::close(Id id) {
  auto it = std::find_if(records_.begin(), records_.end(), [id](const Record& r) { return r.id == id; });
  if (it == records_.end()) return;
  // Copied out first because `dismiss` destroys the record. The callback runs last, when the
  // presentation is already off the list, so it may present or close others, and a second `close`
  // with the same id can't run it again.
  auto closed = it->request.closed;
  dismiss(id);
  if (closed) closed();
}

bool PresentationCenter::closeTop() {
  if (records_.empty()) return false;
  close(records_.back().id);
  return true;
}

bool PresentationCenter::isPresented(Id id) const {
  return std::any_of(records_.begin(), records_.end(), [id](const Record& r) { return r.id == id; });
}

// Elements that aren't buttons are dropped before counting, so they don't affect whether the
// buttons stand side by side or in a column.
Element PresentationCenter::alertCard(Id id, const std::string& title, const std::optional<std::string>& message,
                                      const Elements& actions) {
  Elements head;
  head.push_back(
      Text(title).font(Font::system(17, FontWeight::semibold)).multilineTextAlignment(TextAlignment::center));
  if (message && !message->empty()) {
    head.push_back(Text(*message).font(Font::system(13)).multilineTextAlignment(TextAlignment::center));
  }
  Elements buttons;
  for (const auto& a : actions) {
    if (buttonInfo(a)) buttons.push_back(a);
  }
  Elements column{VStack(HorizontalAlignment::center, 4, head)
                      .foregroundColor(Color::primary())
                      .padding(EdgeInsets{19, 16, 18, 16})
                      .fullWidth()};
  // Given Delete and then Cancel, the order becomes Cancel, Delete. Two cancel buttons, or none,
  // keep the order they came in. Any other number of buttons is stacked as given.
  if (buttons.size() == 2) {
    // Two buttons side by side, the cancel button on the leading side.
    if (isCancel(buttons[1]) && !isCancel(buttons[0])) std::swap(buttons[0], buttons[1]);
    column.push_back(Divider(hairline()));
    column.push_back(HStack(0, {cardButton(id, buttons[0], 44, 17, false), Divider(hairline()),
                                cardButton(id, buttons[1], 44, 17, false)})
                         .frame(FixedFrame{.height = 44}));
  } else {
    // An alert without buttons still needs a way out. The action is empty because `cardButton`
    // adds the closing.
    if (buttons.empty()) buttons.push_back(Button(S::t("ok"), [] {}));
    for (const auto& b : buttons) {
      column.push_back(Divider(hairline()));
      column.push_back(cardButton(id, b, 44, 17, false));
    }
  }
  return VStack(HorizontalAlignment::center, 0, column)
      .background(cardBackground(), RoundedRectangle(14))
      .clipShape(RoundedRectangle(14));
}

Element PresentationCenter::dialogCard(Id id, const std::optional<std::string>& title,
                                       const std::optional<std::string>& message, const Elements& actions) {
  Elements rows;
  if ((title && !title->empty()) || (message && !message->empty())) {
    Elements head;
    if (title && !title->empty()) {
      head.push_back(Text(*title).font(Font::system(13, FontWeight::semibold)).foregroundColor(Color::secondary()));
    }
    if (message && !message->empty()) {
      head.push_back(Text(*message).font(Font::system(13)).foregroundColor(Color::secondary()));
    }
    rows.push_back(VStack(HorizontalAlignment::center, 4, head)
                       .multilineTextAlignment(TextAlignment::center)
                       .padding(EdgeInsets{14, 16, 14, 16})
                       .fullWidth());
  }
  std::optional<Element> cancel;
  for (const auto& a : actions) {
    if (!buttonInfo(a)) continue;
    // The first cancel button leaves the rows for a card of its own at the bottom; a further one
    // stays among the rows.
    if (isCancel(a) && !cancel) {
      cancel = a;
      continue;
    }
    // The divider goes above a row only when something precedes it, be it the heading or another
    // row, so the card never starts with a line.
    if (!rows.empty()) rows.push_back(Divider(hairline()));
    rows.push_back(cardButton(id, a, 57, 20, false));
  }
  // Stands in when no cancel button was given, so the dialog can always be closed by a button.
  if (!cancel) cancel = Button(S::t("cancel"), ButtonRole::cancel, [] {});
  return VStack(HorizontalAlignment::center, 8,
                {VStack(HorizontalAlignment::center, 0, rows)
                     .background(cardBackground(), RoundedRectangle(14))
                     .clipShape(RoundedRectangle(14)),
                 cardButton(id, *cancel, 57, 20, true)
                     .background(cardBackground(), RoundedRectangle(14))
                     .clipShape(RoundedRectangle(14))});
}

Element PresentationCenter::menuCard(Id id, const Elements& items) {
  Elements rows;
  for (const auto& item : items) {
    auto info = buttonInfo(item);
    if (!info) continue;
    Color color = info->role == ButtonRole::destructive ? red() : Color::primary();
    // The spacer pushes the image to the trailing edge, and an item without one gets an empty
    // element there.
    Element face = HStack(VerticalAlignment::center, 8,
                          {Text(info->title).font(Font::system(17)), Spacer(8),
                           info->systemImage.empty() ? Element() : Image::system(info->systemImage)})
                       .foregroundColor(color)
                       .padding(Edges::horizontal, 16)
                       .frame(FlexFrame{.maxWidth = infinity, .minHeight = 44, .alignment = Alignment::leading})
                       .contentShape();
    if (!rows.empty()) rows.push_back(Divider(hairline()));
    auto press = info->press;
    rows.push_back(Button::acting(
                       [press, id](Node& at) {
                         // The choice is made while the menu still stands, then it closes.
                         ViewTree& tree = at.tree();
                         press(&at);
                         tree.presentations().close(id);
                       },
                       face, info->role, info->title, info->systemImage)
                       .buttonStyle(CardRowStyle()));
  }
  return VStack(HorizontalAlignment::leading, 0, rows)
      .background(cardBackground(), RoundedRectangle(13))
      .clipShape(RoundedRectangle(13));
}

PresentationCenter::Id PresentationCenter::presentMenu(Rect anchor, const Elements& items, EnvPtr env,
                                                       std::function<void()> closed) {
  // The rows need the id before the record exists, so the coming one is read here and `present`
  // then takes the same value. Nothing in between may present, or the rows would close the wrong
  // presentation.
  Id id = next_;
  return present({PresentationKind::menu, menuCard(id, items), std::move(env), std::move(closed), anchor});
}

Element presentationLayer() {
  // One element can be shared because it has no fields; what changes is kept in the node's data
  // and the tree's center.
  static const Element layer(std::make_shared<PresentationLayerElement>());
  return layer;
}

// ---- the one presentation of nobody's ----

namespace {
// The tree and id of the one global presentation. The stored tree is used only after it is found
// equal to the current key tree, as it may have changed since.
struct GlobalState {
  ViewTree* tree = nullptr;
  PresentationCenter::Id id = 0;
};
GlobalState& global() {
  static GlobalState g;
  return g;
}
}  // namespace

// Replaces an earlier global presentation. Without a key tree it returns before touching anything,
// so the earlier one stays recorded.
void GlobalPresentation::present(Element content) {
  ViewTree* tree = ViewTree::keyTree();
  if (!tree) return;
  dismiss();
  auto& g = global();
  g.tree = tree;
  g.id = tree->presentations().present(
      {PresentationKind::fullScreenCover, std::move(content), tree->environmentPtr(), {}, {}});
}

// The record is removed only if its tree is still the key one, but the state is cleared either
// way. Calling it with nothing presented is harmless.
void GlobalPresentation::dismiss() {
  auto& g = global();
  if (g.tree && g.tree == ViewTree::keyTree()) g.tree->presentations().dismiss(g.id);
  g = {};
}

// Asks the center as well, because the content can close itself through its environment, which
// leaves the id stored here.
bool GlobalPresentation::isPresented() {
  auto& g = global();
  return g.tree && g.tree == ViewTree::keyTree() && g.tree->presentations().isPresented(g.id);
}

}  // namespace tavro::ui
