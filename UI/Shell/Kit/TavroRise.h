#pragma once

#include <optional>
#include <string>

#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// Hides a block of a screen until it comes on screen, then lets it fade in while it rises 14 pt
// into place, after a delay that grows with its index (0.04 s a step, at most 12 steps). A block
// rises once per life of its state: leaving and coming back does not raise it again.
struct TavroRise : ui::View<TavroRise> {
  static constexpr int MAX_STEPS = 12;
  static constexpr double STEP_S = 0.04;
  static constexpr double DROP = 14;

  ui::Element content;
  int index = 0;
  ui::State<bool> shown{false};

  TavroRise(ui::Element content, int index) : content(std::move(content)), index(index) {}
  ui::Element body() const;

  // Seconds the block waits before it rises.
  static double delay(int index);
};

// `content` with TavroRise(index) applied: blocks of one screen take 0, 1, 2 ... in order, and
// blocks that come in together share an index.
ui::Element tavroRise(ui::Element content, int index);

}  // namespace tavro
