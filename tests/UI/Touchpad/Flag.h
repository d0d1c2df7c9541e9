#pragma once

#include "Platform/Observe/Published.h"

namespace tavro::test {

// A switch a test flips from outside a view: the views that read it are built again.
struct Flag final : ObservableObject {
  explicit Flag(bool initial = true) : value(this, initial) {}
  Published<bool> value;
};

}  // namespace tavro::test
