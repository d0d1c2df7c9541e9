#pragma once

#include <functional>
#include <string>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// A capsule button with a coloured dot that swells and shrinks for as long as it is shown, used
// for the state of the glasses link.
struct StatusPill : ui::View<StatusPill> {
  static constexpr double PULSE_SCALE = 1.35;

  std::string text;
  ui::Color color;
  std::function<void()> action;
  ui::State<bool> pulse{false};

  StatusPill(std::string text, ui::Color color, std::function<void()> action)
      : text(std::move(text)), color(color), action(std::move(action)) {}

  ui::Element body() const;
  double dotScale() const { return *pulse ? PULSE_SCALE : 1; }
};

}  // namespace tavro
