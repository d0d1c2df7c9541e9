#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

// An item of a navigation bar: a button (or any view) at a placement.
struct ToolbarItem {
  ToolbarPlacement placement = ToolbarPlacement::automatic;
  Element content;
};

// A navigation stack's path, whatever the type of its route values.
struct NavigationPath {
  std::function<std::vector<std::any>()> get;
  std::function<void(std::vector<std::any>)> set;
  // A route's identity among the screens of the stack.
  std::function<std::string(const std::any&)> key;
  std::type_index type = typeid(void);
};

struct NavigationContext;

// One screen of a navigation stack as the views on it see it (the environment carries it): the
// stack, the screen's place on it, and what the screen asks of its navigation bar.
struct NavigationLevel {
  std::shared_ptr<NavigationContext> stack;
  std::size_t index = 0;
  std::string title;
  TitleDisplayMode displayMode = TitleDisplayMode::automatic;
  bool barHidden = false;
  bool backHidden = false;
  // The items of each toolbar modifier on the screen (by the node that set them), in order.
  std::vector<std::pair<const Node*, std::vector<ToolbarItem>>> toolbars;
  std::vector<ToolbarItem> items() const;

  // The level's bar follows these; `layout` when the bar's size changes too.
  void changed(bool layout);

  // The nodes the level is drawn by (the stack sets them).
  Node* levelNode = nullptr;
  std::weak_ptr<bool> levelToken;
  Node* barNode = nullptr;
  std::weak_ptr<bool> barToken;
};

// A stack of screens over a root: navigation links push route values on its path, the back
// button and a swipe from the leading edge pop the top one, and the path can be edited from
// outside. Each pushed value is shown by the destination registered for its type
// (`.navigationDestination<R>`). Pushing and popping slide the screens; a screen covered by a
// pushed one disappears (keeping its state, its state objects and its handlers' tasks) and
// appears again when it shows; only leaving the path removes it.
//
//   State<std::vector<Route>> path;
//   NavigationStack(path.binding(),
//                   Home().navigationDestination<Route>([](const Route& r) { return screenFor(r); }))
class NavigationStack : public Element {
 public:
  // A stack that keeps its path itself.
  explicit NavigationStack(Element root);
  template <class R>
  NavigationStack(Binding<std::vector<R>> path, Element root)
      : NavigationStack(erase(std::move(path)), std::move(root)) {}

 private:
  NavigationStack(NavigationPath path, Element root);
  template <class R>
  static NavigationPath erase(Binding<std::vector<R>> binding) {
    NavigationPath p;
    p.type = typeid(R);
    p.get = [binding] {
      std::vector<std::any> out;
      for (const R& r : binding.get()) out.emplace_back(r);
      return out;
    };
    p.set = [binding](std::vector<std::any> values) {
      std::vector<R> out;
      for (const auto& v : values) {
        if (const R* r = std::any_cast<R>(&v)) out.push_back(*r);
      }
      binding.set(std::move(out));
    };
    p.key = [](const std::any& v) {
      const R* r = std::any_cast<R>(&v);
      return r ? std::to_string(std::hash<R>{}(*r)) : std::string("?");
    };
    return p;
  }
};

// A button that pushes `value` on the enclosing navigation stack. In a list row it reads as a
// row with a chevron.
class NavigationLink : public Element {
 public:
  template <class R>
  NavigationLink(R value, Element label)
      : Element(Button::acting([value](Node& at) { push(at, std::any(value), typeid(R)); }, std::move(label),
                               ButtonRole::none, std::nullopt, {}, true)) {}

  // Pushes a route value on the stack `at` stands on (false when there is none of that type).
  static bool push(Node& at, std::any value, std::type_index type);
};

}  // namespace tavro::ui
