#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// A titled slider from 0 to 100 in whole steps. While the finger drags, the caller's variable
// follows it; `onCommit` hears the whole value once, when the drag ends. A value set by anyone
// else moves the thumb and commits nothing.
struct PercentSlider : ui::View<PercentSlider> {
  std::string title;
  ui::Binding<double> value;
  bool enabled = true;
  std::function<void(std::int64_t)> onCommit;

  PercentSlider(std::string title, ui::Binding<double> value, std::function<void(std::int64_t)> onCommit)
      : PercentSlider(std::move(title), std::move(value), true, std::move(onCommit)) {}
  PercentSlider(std::string title, ui::Binding<double> value, bool enabled, std::function<void(std::int64_t)> onCommit)
      : title(std::move(title)), value(std::move(value)), enabled(enabled), onCommit(std::move(onCommit)) {}

  ui::Element body() const;

  // The value without its fraction (42.9 gives 42, -0.5 gives 0). A value beyond the signed 64-bit
  // range counts as the nearest end of it, and one that is not a finite number as 0.
  static std::int64_t whole(double value);
  // "42%", through the table's percentage format.
  static std::string percentText(std::int64_t whole);
};

}  // namespace tavro
