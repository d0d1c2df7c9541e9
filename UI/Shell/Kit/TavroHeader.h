#pragma once

#include <functional>
#include <string>

#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// The top bar the tool screens draw instead of the system's navigation bar: a round back button,
// a large title and, while busy, a spinner at the trailing edge.
struct TavroHeader : ui::View<TavroHeader> {
  std::string title;
  bool busy = false;
  // What the back button does; none leaves it to the dismiss action (pop or close the screen).
  std::function<void()> onBack;
  ui::Environment<&ui::EnvironmentValues::dismiss> dismiss;

  explicit TavroHeader(std::string title, bool busy = false, std::function<void()> onBack = {})
      : title(std::move(title)), busy(busy), onBack(std::move(onBack)) {}

  ui::Element body() const;
};

}  // namespace tavro
