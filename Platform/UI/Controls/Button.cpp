/*
 * Turns a label and an action into a control that follows a finger, shows the press through a
 * button style and runs the action on lift. The pressed flag lives in the node's data: the tracker
 * sets it through setPressed, which marks the node dirty, and build reads it back to hand the
 * style its configuration. Touch and accessibility both end in ButtonElement::run, while alerts
 * and menus get the same action through buttonInfo. The public constructors all funnel into
 * Button::acting, with plain adapting actions that take no node.
 */
#include "Platform/UI/Controls/Button.h"

#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"
#include "Platform/UI/Tree/Wrapper.h"

namespace tavro::ui {

namespace {

Color destructiveRed() {
  return Color::dynamic(0xFF3B30, 0xFF453A);
}
Color disabledGrey() {
  return Color(Rgba{0.235, 0.235, 0.263, 0.3}, Rgba{0.922, 0.922, 0.961, 0.3});
}

struct ButtonData final : NodeData {
  bool pressed = false;
};

class ButtonElement;

// The one place that changes the flag, so the tree's record of the pressed node and the node's own
// data stay in step. A repeated value returns early, which keeps a finger moving inside the button
// from marking the node dirty at every move.
void setPressed(Node& node, bool pressed) {
  auto& d = node.data<ButtonData>();
  if (d.pressed == pressed) return;
  d.pressed = pressed;
  node.tree().setPressed(&node, pressed);
  node.markDirty();
}

class ButtonElement final : public ControlElement {
 public:
  ButtonElement(Element label, ButtonRole role, std::function<void(Node&)> action, std::optional<std::string> title,
                std::string symbol, bool isLink)
      : label_(std::move(label)),
        role_(role),
        action_(std::move(action)),
        title_(std::move(title)),
        symbol_(std::move(symbol)),
        isLink_(isLink) {}

  Role role() const override { return Role::button; }
  std::string text() const override { return {}; }

  void build(Node& node) const override {
    // Shared by all buttons that have no style in their environment; it holds no state, so one
    // instance is enough.
    static const DefaultButtonStyle fallback;
    const ButtonStyle* style = node.env().buttonStyle ? node.env().buttonStyle.get() : &fallback;
    ButtonStyleConfiguration c;
    // The chevron row needs all three: a link, in a list row, with no style set. A style of the
    // caller's gets the bare label and decides for itself.
    c.label = isLink_ && node.env().inListRow && !node.env().buttonStyle ? linkRow() : label_;
    // In a list row under the platform's look the row lights up (the list draws that), not the label.
    c.isPressed = node.data<ButtonData>().pressed && !(node.env().inListRow && !node.env().buttonStyle);
    c.role = role_;
    c.isEnabled = node.env().isEnabled;
    Element body;
    {
      // The scope covers only the style's makeBody and closes before the child is set on the node.
      NodeScope scope(owner_.get(&node));
      body = style->makeBody(c);
    }
    node.setChild(body);
  }

  // Defined below PressTracker, which it creates and which itself needs the whole of ButtonElement
  // to call run.
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo&) const override;

  // A button that goes away under the finger gives up its press, or the tree would go on holding
  // it as pressed.
  void disappeared(Node& node) const override { setPressed(node, false); }

  void accessibility(const Node& node, AccessibilityInfo& info) const override {
    info.traits = info.traits | AccessibilityTraits::isButton;
    // A choice already made for the children is kept; otherwise they are read together as one
    // button.
    if (!info.children) info.children = AccessibilityChildren::combine;
    if (title_) info.label = *title_;
    Node* target = const_cast<Node*>(&node);
    // The action may be called after the node has gone, so it holds a weak token and checks it
    // before touching the raw pointer.
    std::weak_ptr<bool> token = node.liveToken();
    // A disabled button gets no action at all, matching track, which refuses its touches.
    if (node.env().isEnabled) {
      info.action = [target, token] {
        if (!token.expired()) static_cast<const ButtonElement&>(target->impl()).run(*target);
      };
    }
  }

  // Opens the owner's scope around the action, as build does around the style.
  void run(Node& node) const {
    NodeScope scope(owner_.get(&node));
    if (action_) action_(node);
  }

  ButtonInfo info() const {
    ButtonInfo i;
    i.title = title_.value_or(std::string());
    i.systemImage = symbol_;
    i.role = role_;
    auto action = action_;
    auto owner = owner_;
    // Captures copies of the action and owner instead of the element, so the info can outlive the
    // element it came from. Without a node to act on, the action is skipped.
    i.press = [action, owner](Node* at) {
      NodeScope scope(owner.get(at));
      if (action && at) action(*at);
    };
    return i;
  }

 private:
  // A navigation link in a list row reads as a row: the label and a chevron.
  Element linkRow() const {
    return HStack({label_.foregroundColor(Color::primary()), Spacer(),
                   Image::system("chevron.right")
                       .font(Font::footnote().weight(FontWeight::semibold))
                       .foregroundColor(Color::dynamic(0xC4C4C6, 0x5A5A5E))});
  }

  Element label_;
  ButtonRole role_;
  std::function<void(Node&)> action_;
  std::optional<std::string> title_;
  std::string symbol_;
  bool isLink_;
  // Taken when the element is made, since the style and the action run later, when something else
  // may be current.
  HandlerOwner owner_ = HandlerOwner::current();
};

// The platform's press tracking: down while the finger is over the button, an action when it
// lifts there.
class PressTracker final : public TouchTracker {
 public:
  // The node can leave the tree in the middle of a press, so each use of the raw pointer is
  // preceded by a check of the token.
  explicit PressTracker(Node& node) : node_(&node), token_(node.liveToken()) {}
  bool began(const TouchInfo& info) override {
    press(inside(info));
    return false;
  }
  bool moved(const TouchInfo& info) override {
    // Sliding off lets the button up and sliding back presses it again, all within the same touch.
    press(inside(info));
    return false;
  }
  bool ended(const TouchInfo& info) override {
    // Let up first, whatever follows, so the button is no longer pressed while its action runs.
    press(false);
    // The enabled state is read again at the lift: a button disabled while held does not fire.
    if (token_.expired() || !inside(info) || !node_->env().isEnabled) return false;
    // The element is asked of the node now, not remembered from the touch down.
    static_cast<const ButtonElement&>(node_->impl()).run(*node_);
    return true;
  }
  void cancelled() override { press(false); }

 private:
  bool inside(const TouchInfo& info) const { return !token_.expired() && node_->frame().contains(info.touch.location); }
  void press(bool down) {
    if (!token_.expired()) setPressed(*node_, down);
  }
  Node* node_;
  std::weak_ptr<bool> token_;
};

std::unique_ptr<TouchTracker> ButtonElement::track(Node& node, const TouchInfo&) const {
  if (!node.env().isEnabled) return nullptr;
  return std::make_unique<PressTracker>(node);
}

std::function<void(Node&)> plain(std::function<void()> action) {
  // An empty action is allowed and makes a button that presses but does nothing.
  return [action = std::move(action)](Node&) {
    if (action) action();
  };
}

}  // namespace

Element DefaultButtonStyle::makeBody(const ButtonStyleConfiguration& c) const {
  // Disabled is tested first, so a disabled destructive button is grey, not red.
  Color color = !c.isEnabled ? disabledGrey() : c.role == ButtonRole::destructive ? destructiveRed() : Color::accent();
  Element label = c.label;
  if (c.isEnabled && c.role != ButtonRole::destructive) {
    // The tint of the environment, unless the label names its own colours.
    label = label.environment([](EnvironmentValues& v) { v.foreground = v.tintOrAccent(); });
  } else {
    label = label.foregroundColor(color);
  }
  if (c.role == ButtonRole::cancel) label = label.fontWeight(FontWeight::semibold);
  // Dimmed at once when pressed, back over a moment when let go.
  return label.opacity(c.isPressed ? 0.3 : 1)
      .animation(c.isPressed ? std::nullopt : std::optional<Animation>(Animation::easeOut(0.2)), c.isPressed);
}

Element PlainButtonStyle::makeBody(const ButtonStyleConfiguration& c) const {
  return c.label;
}

Label::Label(std::string title, std::string systemImage)
    : Element(HStack(VerticalAlignment::center, 8, {Image::system(systemImage), Text(title)})),
      title_(std::move(title)),
      symbol_(std::move(systemImage)) {}

Button::Button(std::string title, std::function<void()> action)
    : Button(std::move(title), ButtonRole::none, std::move(action)) {}

Button::Button(std::string title, ButtonRole role, std::function<void()> action)
    : Element(acting(plain(std::move(action)), Text(title), role, title)) {}

Button::Button(std::function<void()> action, Element label)
    : Button(ButtonRole::none, std::move(action), std::move(label)) {}

Button::Button(ButtonRole role, std::function<void()> action, Element label)
    : Element(acting(plain(std::move(action)), std::move(label), role)) {}

// Passing the label as an Element loses its strings, so the title and symbol are handed over
// separately for accessibility and for buttonInfo.
Button::Button(const Label& label, std::function<void()> action, ButtonRole role)
    : Element(acting(plain(std::move(action)), label, role, label.title(), label.systemImage())) {}

Element Button::acting(std::function<void(Node&)> action, Element label, ButtonRole role,
                       std::optional<std::string> title, std::string systemImage, bool isLink) {
  return Element(std::make_shared<ButtonElement>(std::move(label), role, std::move(action), std::move(title),
                                                 std::move(systemImage), isLink));
}

// Looks only at the element's own implementation; one that is not itself a button gives nullopt.
std::optional<ButtonInfo> buttonInfo(const Element& element) {
  auto* b = dynamic_cast<const ButtonElement*>(&element.impl());
  if (!b) return std::nullopt;
  return b->info();
}

// A node that has no button data counts as not pressed.
bool isButtonPressed(const Node& node) {
  auto* d = node.existingData<ButtonData>();
  return d && d->pressed;
}

}  // namespace tavro::ui
