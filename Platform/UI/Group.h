#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/UI/Element.h"

namespace tavro::ui {

// The view that is not there: no size, no drawing, and stacks give it no spacing.
struct EmptyView {
  class Impl;
  static const std::shared_ptr<const ElementImpl>& shared();
};

// Several views that join the enclosing stack one by one, as if written there directly.
class Group : public Element {
 public:
  explicit Group(Elements children);
};

// A view shown only while `condition` holds. The view keeps its state while shown; hiding it
// ends it, and showing it again starts a new one.
class If : public Element {
 public:
  If(bool condition, Element then);
  // Two branches are two different views: switching ends one and starts the other.
  If(bool condition, Element then, Element otherwise);
};

// One of several views by index; each index is a view of its own (an index outside shows nothing).
class Select : public Element {
 public:
  Select(int index, Elements choices);
};

// One view per item, each known by the item's id, so state follows the item when the list
// changes order.
class ForEach : public Element {
 public:
  struct Item {
    std::string key;
    Element element;
  };
  explicit ForEach(std::vector<Item> items);

  template <class Range, class IdFn, class MakeFn>
  ForEach(const Range& items, IdFn id, MakeFn make) : ForEach(collect(items, id, make)) {}

 private:
  template <class Range, class IdFn, class MakeFn>
  static std::vector<Item> collect(const Range& items, IdFn id, MakeFn make) {
    std::vector<Item> out;
    for (const auto& item : items) out.push_back({AnyId(id(item)).text(), Element(make(item))});
    return out;
  }
};

}  // namespace tavro::ui
