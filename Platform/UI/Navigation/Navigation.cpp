/*
 * Runs a navigation stack from a list of route values: a root screen plus one pushed screen per
 * value. A link, back button, dismiss action or edge swipe changes that list through the shared
 * context, and the stack's next build matches its levels and child nodes to it. Each screen finds
 * its level through the environment; title and toolbar modifiers write to that level, which then
 * marks its bar for a rebuild. Destinations are registered by type while views build, so a
 * registration has to be built before a screen that needs it. Drawing shows the top screen, and
 * the one beneath while something slides.
 */
#include "Platform/UI/Navigation/Navigation.h"

#include <algorithm>

#include "Platform/Strings/S.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Hosts/UiLog.h"
#include "Platform/UI/Input/Gestures.h"
#include "Platform/UI/Layout/Layout.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

// The platform's bar and its motions.
constexpr double BAR_HEIGHT = 44;
constexpr double LARGE_TITLE_HEIGHT = 52;
constexpr double EDGE_WIDTH = 20;     // a swipe back starts this close to the leading edge
constexpr double POP_FRACTION = 0.3;  // and pops when it went this far (of the width)
constexpr double POP_SPEED = 500;     // or moved this fast to the right

Color screenBackground() {
  return Color::dynamic(0xFFFFFF, 0x000000);
}

const Animation& pushAnimation() {
  static const Animation a = Animation::spring(0.4, 0);
  return a;
}

}  // namespace

// The state a stack shares with its levels, links and back buttons; it lives in the stack's node
// data, so it outlasts the elements that a rebuild replaces.
struct NavigationContext {
  NavigationPath path;
  std::vector<std::any> own;  // the path of a stack that keeps it itself
  struct Destination {
    std::function<Element(const std::any&)> make;
    HandlerOwner owner;
  };
  std::map<std::type_index, Destination> destinations;
  Node* stackNode = nullptr;
  std::weak_ptr<bool> stackToken;

  std::vector<std::any> values() const { return path.get ? path.get() : own; }
  // A bound path is handed the new list and nothing is marked dirty here; a list kept here marks
  // the stack dirty itself, so that build() reads it again.
  void setValues(std::vector<std::any> v) {
    if (path.set) {
      path.set(std::move(v));
    } else {
      own = std::move(v);
      if (stackNode && !stackToken.expired()) stackNode->markDirty();
    }
  }
  // Without a key function, two values of one type at the same depth get the same key, so swapping
  // one for the other does not count as a path change in build().
  std::string key(const std::any& v, std::size_t index) const {
    return path.key ? path.key(v) : std::string(v.type().name()) + "#" + std::to_string(index);
  }
  bool accepts(std::type_index type) const { return !path.get || path.type == type; }
  // Keeps the bottom `count` routes.
  void popTo(std::size_t count) {
    // With three routes, popTo(1) drops the upper two. A count at or above the current size does
    // nothing, so a second tap on the same back button pops no further.
    auto v = values();
    if (v.size() <= count) return;
    v.resize(count);
    setValues(std::move(v));
  }
};

std::vector<ToolbarItem> NavigationLevel::items() const {
  std::vector<ToolbarItem> out;
  for (const auto& [_, items] : toolbars) out.insert(out.end(), items.begin(), items.end());
  return out;
}

void NavigationLevel::changed(bool layout) {
  if (barNode && !barToken.expired()) barNode->markDirty();
  // A relayout is needed just when the bar's height may differ, since that moves the content below
  // it.
  if (layout && levelNode && !levelToken.expired()) levelNode->invalidateLayout();
}

namespace {

// ---- the bar ----

Element backButton(const std::shared_ptr<NavigationContext>& stack, std::size_t index) {
  // Weak, so a button that outlives the stack neither keeps it alive nor acts on it. The screen at
  // index 2 shows the second route, so going back from it keeps 2 - 1 = 1 route.
  std::weak_ptr<NavigationContext> weak = stack;
  return Button(
      [weak, index] {
        if (auto s = weak.lock()) s->popTo(index - 1);
      },
      HStack(VerticalAlignment::center, 4,
             {Image::system("chevron.left").font(Font::system(17, FontWeight::semibold)), Text(S::t("back"))}));
}

class BarElement final : public ElementImpl {
 public:
  explicit BarElement(std::shared_ptr<NavigationLevel> level) : level_(std::move(level)) {}
  void build(Node& node) const override {
    const NavigationLevel& l = *level_;
    if (l.barHidden) {
      node.setChildren(Elements{});
      return;
    }
    Elements leading, trailing;
    std::optional<Element> principal;
    for (const auto& item : l.items()) {
      switch (item.placement) {
        case ToolbarPlacement::cancellationAction:
        case ToolbarPlacement::leading: leading.push_back(item.content); break;
        case ToolbarPlacement::principal: principal = item.content; break;
        default: trailing.push_back(item.content); break;
      }
    }
    // A screen's own leading item takes the place of the back button.
    if (leading.empty() && l.index > 0 && !l.backHidden) leading.push_back(backButton(l.stack, l.index));
    // Automatic means large just for a root screen with a title; an explicit large mode applies at
    // any depth.
    bool large = l.displayMode == TitleDisplayMode::large ||
                 (l.displayMode == TitleDisplayMode::automatic && l.index == 0 && !l.title.empty());
    // A principal item fills the centre in either mode. With a large title and no such item the
    // centre stays empty, as the title goes in the row below.
    Element title = principal ? *principal
                    : large   ? Element()
                              : Element(Text(l.title).font(Font::system(17, FontWeight::semibold)).lineLimit(1));
    // The title has a layer of its own, so it stays centred however wide the buttons are; the 80
    // points on either side leave them room.
    Element bar = ZStack({title.padding(Edges::horizontal, 80),
                          HStack(VerticalAlignment::center, 16, {HStack(16, leading), Spacer(), HStack(16, trailing)})
                              .padding(Edges::horizontal, 16)})
                      .frame(FixedFrame{.height = BAR_HEIGHT});
    Elements column{bar};
    if (large) {
      // The column's spacing is 0, so a large bar is at least 44 + 52 = 96 points tall.
      column.push_back(
          Text(l.title)
              .font(Font::system(34, FontWeight::bold))
              .lineLimit(1)
              .padding(Edges::horizontal, 16)
              .frame(FlexFrame{
                  .maxWidth = infinity, .minHeight = LARGE_TITLE_HEIGHT, .alignment = Alignment::bottomLeading}));
    }
    node.setChild(VStack(HorizontalAlignment::leading, 0, column));
  }
  bool isTransparent(const Node&) const override { return false; }

 private:
  std::shared_ptr<NavigationLevel> level_;
};

// ---- one screen of the stack ----

struct LevelData final : NodeData {
  // Shared with `contentEnv`, so place() can update the sizes without making a new environment.
  std::shared_ptr<ContainerGeometry> geometry = std::make_shared<ContainerGeometry>();
  EnvPtr contentEnv;
  EnvPtr parentEnv;
};

class LevelElement final : public ElementImpl {
 public:
  LevelElement(std::shared_ptr<NavigationLevel> level, Element root, std::any value)
      : level_(std::move(level)), root_(std::move(root)), value_(std::move(value)) {}

  const Transition* transition() const override {
    static const Transition t = Transition::move(Edge::trailing);
    return level_->index > 0 ? &t : nullptr;
  }
  Role role() const override { return Role::view; }

  void build(Node& node) const override {
    NavigationLevel& l = *level_;
    l.levelNode = &node;
    l.levelToken = node.liveToken();
    // What the screen sets is set again by its build.
    l.title.clear();
    l.toolbars.clear();
    l.displayMode = TitleDisplayMode::automatic;
    l.barHidden = false;
    l.backHidden = false;
    auto& d = node.data<LevelData>();
    // The copy is reused while the parent's pointer stays the same; a new one per build would look
    // like a changed environment to code that compares pointers, as this test does.
    if (!d.contentEnv || d.parentEnv != node.envPtr()) {
      auto env = std::make_shared<EnvironmentValues>(node.env());
      env->container = d.geometry;
      d.contentEnv = env;
      d.parentEnv = node.envPtr();
    }
    Element content = root_;
    if (l.index > 0) content = destination(l);
    // The order counts: place() and the lines below take child 0 as the content and child 1 as the
    // bar.
    std::vector<ChildEntry> entries;
    entries.push_back({content, "content", d.contentEnv});
    entries.push_back({Element(std::make_shared<BarElement>(level_)), "bar", nullptr});
    node.setChildren(std::move(entries));
    l.barNode = node.child(1);
    l.barToken = l.barNode ? l.barNode->liveToken() : std::weak_ptr<bool>();
  }

  Size measure(Node&, Proposal p) const override { return {p.width.value_or(0), p.height.value_or(0)}; }

  void place(Node& node, Rect frame, Proposal) const override {
    auto& d = node.data<LevelData>();
    Node* bar = node.child(1);
    // The bar chooses its own height at the full width. In a frame 800 tall, a plain bar of 44
    // leaves 756 for the content; a bar taller than the frame leaves 0.
    double barHeight = level_->barHidden ? 0 : measureView(bar, {frame.width, std::nullopt}).height;
    Rect content{frame.x, frame.y + barHeight, frame.width, std::max(0.0, frame.height - barHeight)};
    *d.geometry = {extendedIntoSafeArea(node, frame, Edges::all), content};
    placeView(node.child(0), content, Proposal::of(content.size()));
    placeView(bar, {frame.x, frame.y, frame.width, barHeight}, {frame.width, barHeight});
  }

  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  void draw(Node& node, DrawContext& ctx) const override {
    if (level_->index > 0) {
      // A pushed screen covers the one beneath, also where its own views draw nothing.
      Rect full = node.data<LevelData>().geometry->full;
      ctx.setSource(screenBackground());
      cairo_rectangle(ctx.cr, full.x, full.y, full.width, full.height);
      cairo_fill(ctx.cr);
    }
    node.drawChildren(ctx);
  }

  Rect paintBounds(Node& node, Rect all) const override {
    // draw() fills the full rectangle, which can reach past the frame, so it has to count as
    // painted area. Without data yet, the given bounds stand.
    auto* d = node.existingData<LevelData>();
    return d ? all.united(d->geometry->full) : all;
  }

 private:
  Element destination(const NavigationLevel& l) const {
    // Matches the exact type held in the value. An unregistered type gives empty content under a
    // bar that still has its back button.
    auto it = l.stack->destinations.find(std::type_index(value_.type()));
    if (it == l.stack->destinations.end()) {
      uiLogOnce(LogLevel::warning, std::string("no navigation destination for ") + value_.type().name());
      return Element();
    }
    NodeScope scope(it->second.owner.get(l.levelNode));
    return it->second.make(value_);
  }

  std::shared_ptr<NavigationLevel> level_;
  Element root_;
  std::any value_;
};

// ---- the stack ----

struct StackData final : NodeData {
  std::shared_ptr<NavigationContext> context = std::make_shared<NavigationContext>();
  std::vector<std::shared_ptr<NavigationLevel>> levels;
  // Each level's environment (it carries the level, so the level must not hold it) and the
  // stack's own it was made from.
  std::vector<EnvPtr> envs;
  EnvPtr parentEnv;
  std::vector<std::string> keys;
  // The tree's round in which the path last changed; scopedAnimation() gives the push animation in
  // that round alone.
  std::uint64_t round = 0;
  double swipe = 0;
  Animated<double> snap{0.0};
  // Keeps the first build, which has no earlier keys, from counting as a path change.
  bool built = false;
};

class StackElement final : public ElementImpl {
 public:
  StackElement(std::optional<NavigationPath> path, Element root) : path_(std::move(path)), root_(std::move(root)) {}

  Role role() const override { return Role::navigation; }

  void build(Node& node) const override {
    auto& d = node.data<StackData>();
    auto& ctx = *d.context;
    ctx.stackNode = &node;
    ctx.stackToken = node.liveToken();
    if (path_) ctx.path = *path_;
    std::vector<std::any> values = ctx.values();
    // The depth at the end keeps keys distinct when a route occurs twice: the key "a" gives
    // nav:a:0 and nav:a:1.
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < values.size(); ++i)
      keys.push_back("nav:" + ctx.key(values[i], i) + ":" + std::to_string(i));
    if (d.built && keys != d.keys) d.round = node.tree().round();
    // A screen swiped off goes on from where the finger left it.
    if (keys.size() < d.keys.size() && d.swipe > 0 && node.children().size() == d.keys.size() + 1) {
      // Runs before `d.keys` and the children are replaced, so this index is still the old top
      // screen. Dragged 300 of 400 points, it starts its removal at 1 - 300 / 400 = 0.25.
      double width = std::max(1.0, node.frame().width);
      node.child(d.keys.size())->removalStart = std::clamp(1 - d.swipe / width, 0.0, 1.0);
      // Otherwise the screen now on top would be drawn shifted by the old drag.
      d.swipe = 0;
      d.snap = Animated<double>(0.0);
    }
    d.keys = keys;
    d.built = true;
    while (d.levels.size() < values.size() + 1) {
      auto l = std::make_shared<NavigationLevel>();
      l->stack = d.context;
      l->index = d.levels.size();
      d.levels.push_back(l);
    }
    d.levels.resize(values.size() + 1);
    // Each entry is a copy of the stack's environment, so a new parent makes them stale; resize()
    // then leaves empty slots that the loop fills.
    if (d.parentEnv != node.envPtr()) d.envs.clear();
    d.parentEnv = node.envPtr();
    d.envs.resize(d.levels.size());

    std::vector<ChildEntry> entries;
    for (std::size_t i = 0; i <= values.size(); ++i) {
      auto& l = d.levels[i];
      if (!d.envs[i]) {
        auto env = std::make_shared<EnvironmentValues>(node.env());
        env->navigation = l;
        if (i > 0) {
          // Weak, so an action that a screen keeps does not hold the stack. Dismissing level 2
          // keeps one route and drops whatever lies above it too.
          std::weak_ptr<NavigationContext> weak = d.context;
          env->dismiss = DismissAction([weak, i] {
            if (auto s = weak.lock()) s->popTo(i - 1);
          });
        }
        d.envs[i] = env;
      }
      Element level(std::make_shared<LevelElement>(l, root_, i == 0 ? std::any() : values[i - 1]));
      entries.push_back({level, i == 0 ? std::string("root") : keys[i - 1], d.envs[i]});
    }
    node.setChildren(std::move(entries));
    // Only the top screen is on screen.
    const std::size_t top = node.children().size() - 1;
    // Covered screens stay built and placed, just hidden, so a pop or a swipe can show them at
    // once.
    for (std::size_t i = 0; i < node.children().size(); ++i) node.tree().setHidden(node.child(i), i != top);
  }

  const std::optional<Animation>* scopedAnimation(const Node& node) const override {
    static const std::optional<Animation> a = pushAnimation();
    auto* d = node.existingData<StackData>();
    return d && d->round == node.tree().round() ? &a : nullptr;
  }

  Size measure(Node&, Proposal p) const override {
    return {p.width && std::isfinite(*p.width) ? *p.width : 0.0,
            p.height && std::isfinite(*p.height) ? *p.height : 0.0};
  }
  void place(Node& node, Rect frame, Proposal) const override {
    for (auto& c : node.children()) c->place(frame, Proposal::of(frame.size()));
  }
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }

  void draw(Node& node, DrawContext& ctx) const override {
    auto& d = node.data<StackData>();
    if (node.children().empty()) return;
    const std::size_t top = node.children().size() - 1;
    Node* topNode = node.child(top);
    double swipe = d.swipe;
    if (d.snap.isRunning(ctx.now)) {
      ctx.keepAnimating();
      swipe = d.snap.at(ctx.now);
    }
    bool sliding = topNode->transition() && topNode->transition()->progress.isRunning(ctx.now);
    // build() hid the screen beneath, so it is drawn here regardless, just while the top one is
    // moving or a screen is leaving.
    if (top > 0 && (sliding || swipe > 0 || node.hasLeavingChildren())) node.child(top - 1)->drawIgnoringHidden(ctx);
    if (swipe > 0) {
      cairo_save(ctx.cr);
      cairo_translate(ctx.cr, swipe, 0);
      DrawContext inner = ctx;
      // The clip moves the other way because it is in the shifted coordinates: a swipe of 100
      // turns 0..400 into -100..300.
      inner.clip = ctx.clip.offsetBy(-swipe, 0);
      topNode->draw(inner);
      cairo_restore(ctx.cr);
    } else {
      topNode->draw(ctx);
    }
    // Last, so a popped screen slides off over the one it uncovers.
    node.drawLeaving(ctx);
  }

  Node* hitTest(Node& node, Point p) const override {
    if (node.children().empty()) return nullptr;
    Node* top = node.child(node.children().size() - 1);
    if (Node* hit = top->hitTest(p)) return hit;
    return node.frame().contains(p) ? &node : nullptr;
  }

  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo& landing) const override;

 private:
  std::optional<NavigationPath> path_;
  Element root_;
};

// A swipe from the leading edge drags the top screen off; far enough or fast enough, it pops.
class EdgeSwipeTracker final : public SwipeTracker {
 public:
  explicit EdgeSwipeTracker(Node& node) : SwipeTracker(node, Axis::horizontal, POP_FRACTION, POP_SPEED) {}

 private:
  double& offset(Node& n) override { return n.data<StackData>().swipe; }
  Animated<double>& snap(Node& n) override { return n.data<StackData>().snap; }
  double length(Node& n) override { return n.frame().width; }
  void finish(Node& n) override {
    auto& d = n.data<StackData>();
    // `swipe` is left as it is, since build() takes the starting point of the removal from it.
    d.context->popTo(d.keys.empty() ? 0 : d.keys.size() - 1);
  }
};

std::unique_ptr<TouchTracker> StackElement::track(Node& node, const TouchInfo& landing) const {
  auto& d = node.data<StackData>();
  // With the frame at x = 0 a touch at 20 may start the swipe and one at 21 may not; with no
  // routes there is nothing to pop.
  if (d.keys.empty() || landing.start.x - node.frame().x > EDGE_WIDTH) return nullptr;
  // A screen that hides its back button turns off the swipe as well.
  if (!d.levels.empty() && d.levels.back()->backHidden) return nullptr;
  return std::make_unique<EdgeSwipeTracker>(node);
}

// ---- the modifiers that speak to the stack ----

class LevelPreferenceElement final : public Wrapper {
 public:
  using Apply = std::function<bool(NavigationLevel&, const Node& writer)>;  // true when it changed something
  LevelPreferenceElement(Element child, Apply apply, bool layout)
      : Wrapper(std::move(child)), apply_(std::move(apply)), layout_(layout) {}
  void build(Node& node) const override {
    // Outside a navigation stack the modifier changes nothing. It is applied before the child is
    // set, so on a first build a setting nested deeper comes later and wins.
    if (const auto& l = node.env().navigation) {
      if (apply_(*l, node)) l->changed(layout_);
    }
    node.setChild(child_);
  }
  void detached(Node& node) const override {
    // A toolbar that leaves the screen takes its items along.
    if (const auto& l = node.env().navigation) {
      auto before = l->toolbars.size();
      // Entries go by node address, so one left behind could be taken for that of a new node at
      // the same address.
      std::erase_if(l->toolbars, [&node](const auto& t) { return t.first == &node; });
      if (l->toolbars.size() != before) l->changed(false);
    }
  }

 private:
  Apply apply_;
  bool layout_;
};

Element preference(const Element& e, LevelPreferenceElement::Apply apply, bool layout) {
  return Element(std::make_shared<LevelPreferenceElement>(e, std::move(apply), layout));
}

// One value the screen asks of its bar; `layout` when the bar's height depends on it.
template <class T>
Element setting(const Element& e, T NavigationLevel::*field, T value, bool layout) {
  return preference(
      e,
      [field, value = std::move(value)](NavigationLevel& l, const Node&) {
        // An equal value leaves the bar alone. LevelElement::build resets the fields first, so
        // after it the same title counts as a change again.
        if (l.*field == value) return false;
        l.*field = value;
        return true;
      },
      layout);
}

class DestinationElement final : public Wrapper {
 public:
  DestinationElement(Element child, std::type_index type, std::function<Element(const std::any&)> make)
      : Wrapper(std::move(child)), type_(type), make_(std::move(make)) {}
  void build(Node& node) const override {
    if (const auto& l = node.env().navigation) l->stack->destinations[type_] = {make_, owner_};
    node.setChild(child_);
  }

 private:
  std::type_index type_;
  std::function<Element(const std::any&)> make_;
  HandlerOwner owner_ = HandlerOwner::current();
};

}  // namespace

NavigationStack::NavigationStack(Element root)
    : Element(std::make_shared<StackElement>(std::nullopt, std::move(root))) {}

NavigationStack::NavigationStack(NavigationPath path, Element root)
    : Element(std::make_shared<StackElement>(std::move(path), std::move(root))) {}

bool NavigationLink::push(Node& at, std::any value, std::type_index type) {
  const auto& level = at.env().navigation;
  if (!level || !level->stack) {
    uiLogOnce(LogLevel::warning, "a navigation link outside any navigation stack");
    return false;
  }
  auto& stack = *level->stack;
  if (!stack.accepts(type)) {
    uiLogOnce(LogLevel::warning, std::string("a navigation stack takes no routes of type ") + type.name());
    return false;
  }
  auto values = stack.values();
  // A link on a covered screen pushes on top of what is there, as the top screen's would.
  values.push_back(std::move(value));
  stack.setValues(std::move(values));
  return true;
}

namespace modifier {

Element navigationTitle(const Element& e, std::string title) {
  // A title can add the large row, so the layout depends on it.
  return setting(e, &NavigationLevel::title, std::move(title), true);
}

Element navigationBarTitleDisplayMode(const Element& e, TitleDisplayMode mode) {
  return setting(e, &NavigationLevel::displayMode, mode, true);
}

Element navigationBarHidden(const Element& e, bool hidden) {
  return setting(e, &NavigationLevel::barHidden, hidden, true);
}

Element navigationBarBackButtonHidden(const Element& e, bool hidden) {
  // The button sits in the row of fixed height, so no relayout is needed.
  return setting(e, &NavigationLevel::backHidden, hidden, false);
}

Element toolbar(const Element& e, const std::vector<ToolbarItem>& items) {
  return preference(
      e,
      [items](NavigationLevel& l, const Node& writer) {
        // A rebuilt toolbar replaces its own items in place, which keeps the order in the bar.
        // Items are not compared, so this reports a change whenever it runs.
        for (auto& t : l.toolbars) {
          if (t.first == &writer) {
            t.second = items;
            return true;
          }
        }
        l.toolbars.emplace_back(&writer, items);
        return true;
      },
      false);
}

// `type` has to be the exact type held by the route: a value stored as const char* does not find a
// destination for std::string.
Element navigationDestination(const Element& e, std::type_index type, std::function<Element(const std::any&)> make) {
  return Element(std::make_shared<DestinationElement>(e, type, std::move(make)));
}

}  // namespace modifier

}  // namespace tavro::ui
