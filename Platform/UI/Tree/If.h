#pragma once

#include <optional>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A view shown only while `condition` holds. The view keeps its state while shown; hiding it
// ends it, and showing it again starts a new one.
class If : public Element {
 public:
  If(bool condition, Element then);
  // Two branches are two different views: switching ends one and starts the other.
  If(bool condition, Element then, Element otherwise);
};

// The view `make` builds from the value, shown while the optional has one.
template <class T, class F>
Element IfLet(const std::optional<T>& value, F make) {
  return value ? If(true, Element(make(*value))) : If(false, Element());
}

// One of several views by index; each index is a view of its own (an index outside shows nothing).
class Select : public Element {
 public:
  Select(int index, Elements choices);
};

}  // namespace tavro::ui
