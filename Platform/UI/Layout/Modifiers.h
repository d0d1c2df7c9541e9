#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "Platform/Observe/Subject.h"
#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Animation/Transition.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/Font.h"
#include "Platform/UI/Drawing/Material.h"
#include "Platform/UI/Input/Accessibility.h"
#include "Platform/UI/Layout/Alignment.h"
#include "Platform/UI/Layout/Geometry.h"
#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/Environment.h"

namespace tavro::ui {

class Element;
class Shape;
class Task;
class AnyId;
class DragGesture;
struct KeyEvent;
struct ToolbarItem;

// Where a toolbar item stands in a navigation bar.
enum class ToolbarPlacement {
  automatic,
  cancellationAction,
  confirmationAction,
  primaryAction,
  principal,
  leading,
  trailing
};
// "inlined": small and centred in the bar; "large": a large title under the bar.
enum class TitleDisplayMode { automatic, inlined, large };
// Whether a confirmation dialog shows its title.
enum class Visibility { automatic, visible, hidden };
enum class ScrollBounceBehavior { automatic, always, basedOnSize };

// A fixed frame: the given dimensions are the view's size whatever its content asks for.
struct FixedFrame {
  std::optional<double> width = std::nullopt;
  std::optional<double> height = std::nullopt;
  Alignment alignment = Alignment::center;
};

// A flexible frame: limits (and an ideal) per dimension; a maximum of `infinity` takes all the
// space offered.
struct FlexFrame {
  std::optional<double> minWidth = std::nullopt;
  std::optional<double> idealWidth = std::nullopt;
  std::optional<double> maxWidth = std::nullopt;
  std::optional<double> minHeight = std::nullopt;
  std::optional<double> idealHeight = std::nullopt;
  std::optional<double> maxHeight = std::nullopt;
  Alignment alignment = Alignment::center;
};

enum class ContentMode { fit, fill };

// A value compared by an on-change handler or a task's id, with its equality.
struct ChangeValue {
  std::any value;
  std::function<bool(const std::any&, const std::any&)> equal;

  template <class T>
  static ChangeValue of(const T& v) {
    return {std::any(v), [](const std::any& a, const std::any& b) {
              return std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
            }};
  }
};

// How a subject is connected to a node: `connect(sink)` subscribes and sends every value into
// the sink; `source` identifies the subject, so a view that switches subjects resubscribes.
struct ReceiveHookup {
  const void* source = nullptr;
  std::function<Subscription(std::function<void(std::any)>)> connect;
  std::function<void(const std::any&)> handler;
};

template <class>
struct Dependent {
  using ElementType = Element;
};

namespace modifier {
Element padding(const Element& e, EdgeInsets insets);
Element frame(const Element& e, const FixedFrame& f);
Element frame(const Element& e, const FlexFrame& f);
Element background(const Element& e, const Element& decoration, Alignment a);
Element backgroundStyle(const Element& e, Color color);
Element background(const Element& e, Color color, const Shape& shape);
Element overlay(const Element& e, const Element& decoration, Alignment a);
Element clipShape(const Element& e, const Shape& shape);
Element clipped(const Element& e);
Element opacity(const Element& e, double value);
Element offset(const Element& e, double x, double y);
Element scaleEffect(const Element& e, double x, double y, UnitPoint anchor);
Element proportioned(const Element& e, std::optional<double> ratio, ContentMode mode);
Element environment(const Element& e, std::function<void(EnvironmentValues&)> edit);
Element id(const Element& e, const AnyId& id);
Element ignoresSafeArea(const Element& e, Edges edges);
Element accessibilityLabel(const Element& e, std::string label);
Element onAppear(const Element& e, std::function<void()> action);
Element onDisappear(const Element& e, std::function<void()> action);
Element onChange(const Element& e, ChangeValue value, std::function<void(const std::any& old, const std::any& now)> f);
Element task(const Element& e, std::optional<ChangeValue> id, std::function<Task()> body);
Element onReceive(const Element& e, ReceiveHookup hookup);
Element onTapGesture(const Element& e, std::function<void()> action);
Element onKeyPress(const Element& e, std::function<bool(const KeyEvent&)> handler);
Element gesture(const Element& e, const DragGesture& g);
Element contentShape(const Element& e);
Element animation(const Element& e, std::optional<Animation> animation, ChangeValue value);
Element transition(const Element& e, const Transition& t);
Element background(const Element& e, Material material, const Shape& shape);
Element accessibility(const Element& e, std::function<void(AccessibilityInfo&)> edit);
Element navigationTitle(const Element& e, std::string title);
Element navigationBarTitleDisplayMode(const Element& e, TitleDisplayMode mode);
Element navigationBarHidden(const Element& e, bool hidden);
Element navigationBarBackButtonHidden(const Element& e, bool hidden);
Element navigationDestination(const Element& e, std::type_index type, std::function<Element(const std::any&)> make);
Element toolbar(const Element& e, const std::vector<ToolbarItem>& items);
Element sheet(const Element& e, Binding<bool> isPresented, std::function<Element()> content,
              std::function<void()> onDismiss);
Element fullScreenCover(const Element& e, Binding<bool> isPresented, std::function<Element()> content,
                        std::function<void()> onDismiss);
Element alert(const Element& e, std::string title, Binding<bool> isPresented, const std::vector<Element>& actions,
              std::optional<std::string> message);
Element confirmationDialog(const Element& e, std::string title, Binding<bool> isPresented, Visibility titleVisibility,
                           const std::vector<Element>& actions, std::optional<std::string> message);
Element contextMenu(const Element& e, const std::vector<Element>& items);
}  // namespace modifier

// The modifiers every view offers, applied in the order they are written: each wraps what came
// before it, as in `Text("x").padding(8).background(Color::white())`.
template <class Self>
class Modifiers {
  // Dependent, so this class can be a base of Element itself.
  using El = typename Dependent<Self>::ElementType;

 public:
  // Layout.
  El padding(double length = 16) const { return modifier::padding(self(), EdgeInsets::all(length)); }
  El padding(Edges edges, double length = 16) const { return modifier::padding(self(), EdgeInsets::on(edges, length)); }
  El padding(EdgeInsets insets) const { return modifier::padding(self(), insets); }
  El frame(double width, double height, Alignment a = Alignment::center) const {
    return modifier::frame(self(), FixedFrame{width, height, a});
  }
  El frame(const FixedFrame& f) const { return modifier::frame(self(), f); }
  El frame(const FlexFrame& f) const { return modifier::frame(self(), f); }
  // Keeps width : height at `ratio` (the content's own proportions when none), fitting inside the
  // space offered or filling it.
  El proportioned(std::optional<double> ratio, ContentMode mode) const {
    return modifier::proportioned(self(), ratio, mode);
  }
  El scaledToFit() const { return modifier::proportioned(self(), std::nullopt, ContentMode::fit); }
  El scaledToFill() const { return modifier::proportioned(self(), std::nullopt, ContentMode::fill); }
  El ignoresSafeArea(Edges edges = Edges::all) const { return modifier::ignoresSafeArea(self(), edges); }

  // Decoration.
  El background(const El& e, Alignment a = Alignment::center) const { return modifier::background(self(), e, a); }
  // A colour background fills the view's frame and, like a screen's backdrop, runs on under the
  // safe areas the view touches.
  El background(Color c) const { return modifier::backgroundStyle(self(), c); }
  El background(Color c, const Shape& shape) const { return modifier::background(self(), c, shape); }
  El overlay(const El& e, Alignment a = Alignment::center) const { return modifier::overlay(self(), e, a); }
  El clipShape(const Shape& shape) const { return modifier::clipShape(self(), shape); }
  El clipped() const { return modifier::clipped(self()); }
  El opacity(double v) const { return modifier::opacity(self(), v); }
  El offset(double x, double y) const { return modifier::offset(self(), x, y); }
  El scaleEffect(double s, UnitPoint anchor = UnitPoint::center()) const {
    return modifier::scaleEffect(self(), s, s, anchor);
  }

  // Values for the subtree.
  El foregroundColor(Color c) const {
    return env([c](EnvironmentValues& v) { v.foreground = c; });
  }
  El foregroundStyle(Color c) const { return foregroundColor(c); }
  El font(const Font& f) const {
    return env([f](EnvironmentValues& v) { v.font = f; });
  }
  El fontWeight(FontWeight w) const {
    return env([w](EnvironmentValues& v) { v.font = v.font.weight(w); });
  }
  El monospacedDigit() const {
    return env([](EnvironmentValues& v) { v.font = v.font.monospacedDigit(); });
  }
  El tint(Color c) const {
    return env([c](EnvironmentValues& v) { v.tint = c; });
  }
  El disabled(bool value) const {
    return env([value](EnvironmentValues& v) { v.isEnabled = v.isEnabled && !value; });
  }
  El lineLimit(std::optional<int> lines) const {
    return env([lines](EnvironmentValues& v) { v.lineLimit = lines; });
  }
  El minimumScaleFactor(double f) const {
    return env([f](EnvironmentValues& v) { v.minimumScaleFactor = f; });
  }
  El multilineTextAlignment(TextAlignment a) const {
    return env([a](EnvironmentValues& v) { v.multilineTextAlignment = a; });
  }
  El tracking(double t) const {
    return env([t](EnvironmentValues& v) { v.tracking = t; });
  }
  El lineSpacing(double s) const {
    return env([s](EnvironmentValues& v) { v.lineSpacing = s; });
  }
  El textSelection(bool enabled) const {
    return env([enabled](EnvironmentValues& v) { v.textSelectionEnabled = enabled; });
  }
  El environment(std::function<void(EnvironmentValues&)> edit) const { return env(std::move(edit)); }
  template <class T>
  El environmentObject(T& object) const {
    return modifier::environment(self(), [&object](EnvironmentValues& v) { v.setObject(object); });
  }

  El truncationMode(TruncationMode m) const {
    return env([m](EnvironmentValues& v) { v.truncationMode = m; });
  }
  // The language of the text below (a BCP 47 tag such as "ja"), for its glyph forms and breaks.
  El textLanguage(std::string tag) const {
    return env([tag = std::move(tag)](EnvironmentValues& v) { v.language = tag; });
  }
  El scrollBounceBehavior(ScrollBounceBehavior b) const {
    return env([b](EnvironmentValues& v) { v.scrollBouncesOnlyWhenLarger = b == ScrollBounceBehavior::basedOnSize; });
  }
  // The style of every button below: a ButtonStyle value (see Button.h).
  template <class S>
  El buttonStyle(const S& style) const {
    auto shared = std::make_shared<const S>(style);
    return env([shared](EnvironmentValues& v) { v.buttonStyle = shared; });
  }

  // Layout helpers for the commonest shapes.
  // As wide as the space offered, the content aligned in it.
  El fullWidth(Alignment a = Alignment::center) const { return frame(FlexFrame{.maxWidth = infinity, .alignment = a}); }
  // As large as the space offered in both directions.
  El fullSize(Alignment a = Alignment::center) const {
    return frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity, .alignment = a});
  }
  El background(Material m, const Shape& shape) const { return modifier::background(self(), m, shape); }

  // Animation. Changes below the view animate with `a` whenever `value` differs from the value of
  // the build before (none: they do not animate, whatever the transaction says).
  template <class T>
  El animation(const std::optional<Animation>& a, const T& value) const {
    return modifier::animation(self(), a, ChangeValue::of(value));
  }
  // How the view comes and goes when it is inserted or removed under an animation.
  El transition(const Transition& t) const { return modifier::transition(self(), t); }
  El contentTransition(ContentTransition t) const {
    return env([t](EnvironmentValues& v) { v.contentTransition = t; });
  }

  // Accessibility.
  El accessibilityHidden(bool hidden) const {
    return modifier::accessibility(self(), [hidden](AccessibilityInfo& i) { i.hidden = hidden; });
  }
  El accessibilityElement(AccessibilityChildren children = AccessibilityChildren::ignore) const {
    return modifier::accessibility(self(), [children](AccessibilityInfo& i) { i.children = children; });
  }
  El accessibilityAddTraits(AccessibilityTraits traits) const {
    return modifier::accessibility(self(), [traits](AccessibilityInfo& i) { i.traits = i.traits | traits; });
  }
  El accessibilityValue(std::string value) const {
    return modifier::accessibility(self(), [value = std::move(value)](AccessibilityInfo& i) { i.value = value; });
  }
  // The action assistive technologies run for the view (a button's press).
  El accessibilityAction(std::function<void()> action) const {
    return modifier::accessibility(self(), [action = std::move(action)](AccessibilityInfo& i) { i.action = action; });
  }

  // Navigation (read by the navigation stack the view stands in).
  El navigationTitle(std::string title) const { return modifier::navigationTitle(self(), std::move(title)); }
  El navigationBarTitleDisplayMode(TitleDisplayMode mode) const {
    return modifier::navigationBarTitleDisplayMode(self(), mode);
  }
  El navigationBarHidden(bool hidden) const { return modifier::navigationBarHidden(self(), hidden); }
  El navigationBarBackButtonHidden(bool hidden) const {
    return modifier::navigationBarBackButtonHidden(self(), hidden);
  }
  El toolbar(const std::vector<ToolbarItem>& items) const { return modifier::toolbar(self(), items); }
  // The screen to show for a route value of type R pushed on the enclosing stack.
  template <class R>
  El navigationDestination(std::function<Element(const R&)> make) const {
    return modifier::navigationDestination(self(), std::type_index(typeid(R)),
                                           [make](const std::any& v) { return make(std::any_cast<const R&>(v)); });
  }

  // Presentations, each shown while its flag is true; closing it sets the flag back to false, and
  // so does the presenter's leaving the tree.
  El sheet(Binding<bool> isPresented, std::function<Element()> content, std::function<void()> onDismiss = {}) const {
    return modifier::sheet(self(), std::move(isPresented), std::move(content), std::move(onDismiss));
  }
  El fullScreenCover(Binding<bool> isPresented, std::function<Element()> content,
                     std::function<void()> onDismiss = {}) const {
    return modifier::fullScreenCover(self(), std::move(isPresented), std::move(content), std::move(onDismiss));
  }
  // `actions` are Buttons with their roles; any of them closes the alert after its action.
  El alert(std::string title, Binding<bool> isPresented, const std::vector<Element>& actions,
           std::optional<std::string> message = std::nullopt) const {
    return modifier::alert(self(), std::move(title), std::move(isPresented), actions, std::move(message));
  }
  El confirmationDialog(std::string title, Binding<bool> isPresented, Visibility titleVisibility,
                        const std::vector<Element>& actions, std::optional<std::string> message = std::nullopt) const {
    return modifier::confirmationDialog(self(), std::move(title), std::move(isPresented), titleVisibility, actions,
                                        std::move(message));
  }
  // Buttons offered in a menu when the view is pressed and held (none: no menu).
  El contextMenu(const std::vector<Element>& items) const { return modifier::contextMenu(self(), items); }

  // Identity and description.
  El id(const AnyId& value) const { return modifier::id(self(), value); }
  El accessibilityLabel(std::string label) const { return modifier::accessibilityLabel(self(), std::move(label)); }

  // Lifecycle.
  El onAppear(std::function<void()> action) const { return modifier::onAppear(self(), std::move(action)); }
  El onDisappear(std::function<void()> action) const { return modifier::onDisappear(self(), std::move(action)); }
  // Runs after a rebuild in which `value` differs from the value of the rebuild before; never for
  // the value the view appeared with.
  template <class T>
  El onChange(const T& value, std::function<void(const std::type_identity_t<T>&)> f) const {
    return modifier::onChange(self(), ChangeValue::of(value),
                              [f](const std::any&, const std::any& now) { f(std::any_cast<const T&>(now)); });
  }
  template <class T>
  El onChange(const T& value,
              std::function<void(const std::type_identity_t<T>&, const std::type_identity_t<T>&)> f) const {
    return modifier::onChange(self(), ChangeValue::of(value), [f](const std::any& old, const std::any& now) {
      f(std::any_cast<const T&>(old), std::any_cast<const T&>(now));
    });
  }
  // Starts `body` when the view appears and cancels it when the view goes.
  El task(std::function<Task()> body) const { return modifier::task(self(), std::nullopt, std::move(body)); }
  // The same, and restarts it (cancelling the running one) whenever `id` changes.
  template <class T>
  El task(const T& id, std::function<Task()> body) const {
    return modifier::task(self(), ChangeValue::of(id), std::move(body));
  }
  // Calls `f` with every value the subject sends while the view is in the tree, on the main queue.
  template <class T>
  El onReceive(Subject<T>& subject, std::function<void(const std::type_identity_t<T>&)> f) const {
    ReceiveHookup hookup;
    hookup.source = &subject;
    hookup.connect = [&subject](std::function<void(std::any)> sink) {
      return subject.subscribe([sink](const T& v) { sink(std::any(v)); });
    };
    hookup.handler = [f](const std::any& v) { f(std::any_cast<const T&>(v)); };
    return modifier::onReceive(self(), std::move(hookup));
  }

  // Input.
  El onTapGesture(std::function<void()> action) const { return modifier::onTapGesture(self(), std::move(action)); }
  El gesture(const DragGesture& g) const { return modifier::gesture(self(), g); }
  // The whole frame takes touches, also where the view draws nothing.
  El contentShape() const { return modifier::contentShape(self()); }
  El contentShape(const Shape&) const { return modifier::contentShape(self()); }

  // Keys go to the view that was tapped last and then to its ancestors until one returns true.
  El onKeyPress(std::function<bool(const KeyEvent&)> handler) const {
    return modifier::onKeyPress(self(), std::move(handler));
  }

 private:
  El self() const { return static_cast<const Self&>(*this).toElement(); }
  El env(std::function<void(EnvironmentValues&)> edit) const { return modifier::environment(self(), std::move(edit)); }
};

}  // namespace tavro::ui
