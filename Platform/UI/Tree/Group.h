#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/UI/Tree/Element.h"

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

}  // namespace tavro::ui
