#pragma once

#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// The face of a button or navigation link across the width offered: primary filled with the
// accent colour, else an outlined card. It only draws; `enabled` false dims it to 0.4 and the
// control around it decides whether a tap does anything.
struct TavroButtonLabel : ui::View<TavroButtonLabel> {
  std::string title;
  bool primary = false;
  bool enabled = true;

  explicit TavroButtonLabel(std::string title, bool primary = false, bool enabled = true)
      : title(std::move(title)), primary(primary), enabled(enabled) {}

  ui::Element body() const;
};

}  // namespace tavro
