#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/DrawContext.h"
#include "Platform/UI/Input/Input.h"
#include "Platform/UI/Input/Touch.h"
#include "Platform/UI/Layout/Geometry.h"
#include "Platform/UI/Tree/View.h"

namespace tavro::ui {

class Node;
class PlatformView;
class ViewTree;

// A drawing surface of a platform view, as layers nest: its frame is in the coordinates of the
// view it belongs to. Layers are drawn back to front (background, own content, sublayers).
class Layer : public std::enable_shared_from_this<Layer> {
 public:
  virtual ~Layer();

  Rect frame() const { return frame_; }
  void setFrame(Rect r);
  Color backgroundColor() const { return background_; }
  void setBackgroundColor(Color c);

  void addSublayer(std::shared_ptr<Layer> layer);
  void removeFromSuperlayer();
  Layer* superlayer() const { return superlayer_; }
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }

  // Asks for the window to be drawn again (main thread).
  void setNeedsDisplay();
  // The view whose own layer this one is, or that hosts it through its layers.
  PlatformView* hostView() const;

  // Draws the layer at `origin` (window points of its frame's origin); subclasses draw content.
  void render(DrawContext& ctx, Point origin);

 protected:
  virtual void drawContent(DrawContext& ctx, Rect rect);

 private:
  friend class PlatformView;
  Rect frame_;
  Color background_ = Color::clear();
  Layer* superlayer_ = nullptr;
  PlatformView* view_ = nullptr;
  std::vector<std::shared_ptr<Layer>> sublayers_;
};

// A view of the platform's own kind embedded in the tree (see Representable): it keeps its own
// state and objects, lays itself out in `layoutSubviews`, draws in `draw` and through its
// layers, gets the raw touches that land on it, and can take typed text as the first responder.
class PlatformView {
 public:
  PlatformView();
  virtual ~PlatformView();
  PlatformView(const PlatformView&) = delete;
  PlatformView& operator=(const PlatformView&) = delete;

  // Its frame in the window and its own bounds (origin 0), in points.
  Rect frame() const { return frame_; }
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  // Pixels per point of the screen it is shown on, never below 1.
  double density() const;
  bool isInWindow() const { return tree_ != nullptr; }
  ViewTree* tree() const { return tree_; }

  Layer& layer() { return *layer_; }
  Color backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(Color c) { layer_->setBackgroundColor(c); }
  double alpha() const { return alpha_; }
  void setAlpha(double a);

  void setNeedsLayout();
  void setNeedsDisplay();
  virtual void layoutSubviews() {}
  // Draws the view's own content in `rect` (its frame in the window); layers are drawn after.
  virtual void draw(DrawContext& ctx, Rect rect);
  // The size it takes for a proposal (default: all it is offered, nothing when offered nothing).
  virtual Size sizeThatFits(Proposal p) const;

  // Touches, each a set of one finger's events, with locations in the view's own coordinates.
  bool multipleTouchEnabled = false;
  bool exclusiveTouch = false;
  bool userInteractionEnabled = true;
  virtual void touchesBegan(const std::vector<Touch>& touches) { (void)touches; }
  virtual void touchesMoved(const std::vector<Touch>& touches) { (void)touches; }
  virtual void touchesEnded(const std::vector<Touch>& touches) { (void)touches; }
  virtual void touchesCancelled(const std::vector<Touch>& touches) { (void)touches; }
  // The mouse wheel over the view (true: taken; false passes it to the views around it).
  virtual bool wheel(const WheelEvent& wheel) {
    (void)wheel;
    return false;
  }
  // The fingers down on the view now, with their latest events.
  const std::map<TouchId, Touch>& activeTouches() const { return active_; }

  // Typed text goes to the first responder of the window.
  virtual bool canBecomeFirstResponder() const { return false; }
  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;
  // Keys and text while it is the first responder (true: taken).
  virtual bool keyPressed(const KeyEvent& event) {
    (void)event;
    return false;
  }
  virtual void insertText(const std::string& utf8) { (void)utf8; }

  // What it tells assistive technologies.
  bool accessibilityHidden = false;
  std::string accessibilityLabel;

  // ---- for the tree ----
  void attach(ViewTree* tree, Node* node);
  void detach();
  void setFrame(Rect frame);
  void deliver(const Touch& touch);
  bool handleKey(const KeyEvent& event) { return keyPressed(event); }
  void handleText(const std::string& utf8) { insertText(utf8); }
  // The tree took the first responder elsewhere.
  void responderLost() {}
  void layoutIfNeeded();
  Node* node() const { return node_; }

 private:
  std::shared_ptr<Layer> layer_;
  ViewTree* tree_ = nullptr;
  Node* node_ = nullptr;
  std::weak_ptr<bool> token_;
  Rect frame_;
  double alpha_ = 1;
  bool needsLayout_ = true;
  std::map<TouchId, Touch> active_;
};

// What a representable's hooks get: the environment of its place in the tree and its coordinator.
template <class Coordinator>
struct RepresentableContext {
  const EnvironmentValues& environment;
  Coordinator& coordinator;
};

// The seam for embedding a platform view: a view value that makes its platform view once
// (`makeView`), brings it up to date at every build (`updateView`) and takes it down when it
// leaves the tree (`dismantleView`). The coordinator is made once, before the view, and lives as
// long as it.
//
//   struct PadSurface : Representable<PadSurface, PadTouchView> {
//     std::unique_ptr<PadTouchView> makeView(Context&) const;
//     void updateView(PadTouchView& v, Context&) const;
//     void dismantleView(PadTouchView& v, Coordinator&) const;
//   };
struct NoCoordinator {};

template <class Self, class V, class C = NoCoordinator>
class Representable : public View<Self> {
 public:
  using Coordinator = C;
  using Context = RepresentableContext<C>;
  C makeCoordinator() const { return C{}; }
  void dismantleView(V&, C&) const {}
  Element body() const;
};

namespace detail {

// Hosts the platform view of a representable in its node.
struct EmbedBase : ElementImpl {
  Role role() const override { return Role::platformView; }
  Size measure(Node& node, Proposal p) const override;
  void place(Node& node, Rect frame, Proposal p) const override;
  std::optional<double> firstBaseline(Node&, Proposal) const override { return std::nullopt; }
  void draw(Node& node, DrawContext& ctx) const override;
  Node* hitTest(Node& node, Point p) const override;
  std::unique_ptr<TouchTracker> track(Node& node, const TouchInfo& landing) const override;
  bool wheeled(Node& node, const WheelEvent& wheel) const override;
  void accessibility(const Node& node, AccessibilityInfo& info) const override;
  static PlatformView* viewOf(const Node& node);
};

struct EmbedDataBase : NodeData {
  std::unique_ptr<PlatformView> view;
  std::shared_ptr<void> coordinator;
  ~EmbedDataBase() override {
    if (view) view->detach();
  }
};

template <class Self, class V, class C>
class EmbedElement final : public EmbedBase {
 public:
  explicit EmbedElement(Self value) : value_(std::move(value)) {}
  void build(Node& node) const override;
  void detached(Node& node) const override {
    auto& d = node.data<EmbedDataBase>();
    if (!d.view) return;
    auto* c = static_cast<C*>(d.coordinator.get());
    value_.dismantleView(static_cast<V&>(*d.view), *c);
    d.view->detach();
  }

 private:
  Self value_;
};

void attachView(Node& node, PlatformView& view);

template <class Self, class V, class C>
void EmbedElement<Self, V, C>::build(Node& node) const {
  auto& d = node.data<EmbedDataBase>();
  if (!d.view) {
    d.coordinator = std::make_shared<C>(value_.makeCoordinator());
    RepresentableContext<C> ctx{node.env(), *static_cast<C*>(d.coordinator.get())};
    std::unique_ptr<V> made = value_.makeView(ctx);
    if (!made) return;
    d.view = std::move(made);
    attachView(node, *d.view);
  }
  RepresentableContext<C> ctx{node.env(), *static_cast<C*>(d.coordinator.get())};
  value_.updateView(static_cast<V&>(*d.view), ctx);
}

}  // namespace detail

template <class Self, class V, class C>
Element Representable<Self, V, C>::body() const {
  return Element(std::make_shared<detail::EmbedElement<Self, V, C>>(static_cast<const Self&>(*this)));
}

// The platform view a node of a representable hosts, or null (tests).
PlatformView* platformViewOf(const Node& node);

}  // namespace tavro::ui
