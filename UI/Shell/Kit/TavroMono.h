#pragma once

#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// A block of selectable monospaced text on a card panel, as reports are shown.
struct TavroMono : ui::View<TavroMono> {
  std::string text;
  double size = 11;

  explicit TavroMono(std::string text, double size = 11) : text(std::move(text)), size(size) {}
  ui::Element body() const;
};

}  // namespace tavro
