#pragma once

#include <string>
#include <vector>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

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
