#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/UI/UI.h"

namespace tavro {

// One key of the navigation deck: it acts the moment a finger lands on it, with a light haptic
// tap, and, when it repeats, acts again after max(400, repeatMs) ms and then every repeatMs ms
// until the finger lifts or the key leaves the screen. Sliding off the key keeps it held.
class DeckKey final : public ui::View<DeckKey> {
 public:
  static constexpr double height = 52;
  // The first repeat waits at least this long (ms), so a tap never repeats.
  static constexpr std::int64_t FIRST_REPEAT_MS = 400;

  DeckKey(std::string label, double size, bool accent, std::int64_t repeatMs, std::function<void()> action)
      : label(std::move(label)), size(size), accent(accent), repeatMs(repeatMs), action(std::move(action)) {}
  DeckKey(std::string label, std::function<void()> action)
      : DeckKey(std::move(label), 15, false, 0, std::move(action)) {}

  const std::string label;
  double size = 15;
  bool accent = false;
  std::int64_t repeatMs = 0;
  const std::function<void()> action;
  // A finger is on the key; the auto-repeat running while it is.
  ui::State<bool> down{false};
  ui::State<std::optional<ui::TaskHandle>> repeater{std::nullopt};

  ui::Element body() const;
  void press() const;
  void release() const;
};

}  // namespace tavro
