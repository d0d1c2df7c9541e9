#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Input/Touch.h"
#include "Platform/UI/Layout/Geometry.h"
#include "Platform/UI/Layout/Modifiers.h"

namespace tavro::ui {

class Node;
class Animation;
class Transition;
struct DrawContext;
struct AccessibilityInfo;

// The identity a view gets from `.id(value)`: views with another id are other views, with state
// and lifecycle of their own. Tests also find views by it.
class AnyId {
 public:
  AnyId() = default;
  AnyId(std::string text) : text_(std::move(text)) {}  // NOLINT: ids read like their values
  AnyId(const char* text) : text_(text) {}             // NOLINT
  template <std::integral I>
  AnyId(I value) : text_(std::to_string(value)), kind_(1) {}  // NOLINT
  template <class T>
  requires requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
  }
  AnyId(const T& value) : text_(value.toString()), kind_(2) {}  // NOLINT

  const std::string& text() const { return text_; }
  friend bool operator==(const AnyId&, const AnyId&) = default;

 private:
  std::string text_;
  int kind_ = 0;
};

// What a node is, for tests that look for nodes and for the renderer.
enum class Role {
  none,
  view,
  text,
  image,
  symbol,
  shape,
  color,
  spacer,
  divider,
  stack,
  scroll,
  list,
  section,
  geometry,
  button,
  toggle,
  slider,
  picker,
  progress,
  navigation,
  presentation,
  platformView
};
const char* toString(Role role);

// The behaviour of one kind of view. An element is an immutable description; the node that
// stands for it in the tree keeps whatever lives longer than one build (state, caches, frames).
class ElementImpl {
 public:
  virtual ~ElementImpl() = default;

  // Two elements are the same view at one place in the tree when kind, id and branch agree.
  virtual std::type_index kind() const { return typeid(*this); }
  virtual const AnyId* explicitId() const { return nullptr; }
  virtual int branch() const { return 0; }
  virtual Role role() const { return Role::none; }

  // Brings the node's children in line with this element (nothing by default).
  virtual void build(Node& node) const;
  // Groups, lists of items and conditionals add their children to the enclosing stack.
  virtual bool isTransparent(const Node& node) const;
  // Wrappers that do no layout (ids, environment values, handlers, custom views) report the
  // frame of their content, also when the content reaches beyond the place it was given.
  virtual bool passesFrameThrough() const { return false; }

  virtual Size measure(Node& node, Proposal p) const;
  // Puts the node at `frame`; `p` is the proposal the frame's size was measured for.
  virtual void place(Node& node, Rect frame, Proposal p) const;
  // Distance from the top of the view to the baseline of its first line of text, or none when it
  // shows no text (the bottom edge then stands in for it).
  virtual std::optional<double> firstBaseline(Node& node, Proposal p) const;
  virtual void draw(Node& node, DrawContext& ctx) const;
  // The innermost node under `p` that handles touches (itself included), or null. Children drawn
  // later are tested first.
  virtual Node* hitTest(Node& node, Point p) const;
  // A tracker for a touch that landed on this node or inside it (null: the node ignores it).
  virtual std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo& landing) const {
    (void)node;
    (void)landing;
    return nullptr;
  }
  // A key (false passes it to the parent), a scroll by points (false when it cannot move that
  // way; a view that moves asks the tree for layout itself).
  virtual bool keyPressed(Node& node, const KeyEvent& event) const {
    (void)node;
    (void)event;
    return false;
  }
  virtual bool scrolled(Node& node, double dx, double dy) const {
    (void)node;
    (void)dx;
    (void)dy;
    return false;
  }
  // The mouse wheel over the node (false passes it outwards); by default a scroll of
  // `WHEEL_STEP` points a notch.
  virtual bool wheeled(Node& node, const WheelEvent& wheel) const {
    return scrolled(node, -wheel.x * WHEEL_STEP, -wheel.y * WHEEL_STEP);
  }

  // The transition the view was given (null: none of its own).
  virtual const Transition* transition() const { return nullptr; }
  // An implicit animation that applies to everything below the node in the update running now
  // (its value changed in this update), or null.
  virtual const std::optional<Animation>* scopedAnimation(const Node& node) const {
    (void)node;
    return nullptr;
  }
  // What the node tells assistive technologies about itself.
  virtual void accessibility(const Node& node, AccessibilityInfo& info) const {
    (void)node;
    (void)info;
  }

  // Lifecycle hooks the tree calls, in its fixed order.
  virtual void appeared(Node& node) const;
  virtual void disappeared(Node& node) const;
  virtual void detached(Node& node) const;
  // The area the subtree paints, from its frame and its children's areas.
  virtual Rect paintBounds(Node& node, Rect childrenAndFrame) const {
    (void)node;
    return childrenAndFrame;
  }

  // For queries.
  virtual std::string text() const { return {}; }
  virtual std::string symbolName() const { return {}; }
  virtual std::string accessibilityLabel() const { return {}; }
};

// A view as its parent's body returns it: a shared, immutable description.
class Element : public Modifiers<Element> {
 public:
  // The empty view: takes no space and draws nothing.
  Element();
  explicit Element(std::shared_ptr<const ElementImpl> impl) : impl_(std::move(impl)) {}
  // A colour is a view that fills the space it is offered.
  Element(Color color);  // NOLINT: colours stand where views do
  // Any value with a `body()` is a view.
  template <class V>
  requires(!std::derived_from<V, Element>) && requires(const V& v) {
    { v.body() } -> std::convertible_to<Element>;
  }
  Element(const V& view);  // NOLINT: custom views stand where elements do

  const ElementImpl& impl() const { return *impl_; }
  const std::shared_ptr<const ElementImpl>& shared() const { return impl_; }
  Element toElement() const { return *this; }

 private:
  std::shared_ptr<const ElementImpl> impl_;
};

using Elements = std::vector<Element>;

template <class V>
class ViewElement;

template <class V>
requires(!std::derived_from<V, Element>) && requires(const V& v) {
  { v.body() } -> std::convertible_to<Element>;
}
Element::Element(const V& view) : impl_(std::make_shared<ViewElement<V>>(view)) {}

}  // namespace tavro::ui
