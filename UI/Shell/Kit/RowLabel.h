#pragma once

#include <optional>
#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// The face of a navigation row: an optional accent symbol, the title with an optional subtitle
// beneath it, and a chevron at the trailing edge. It has no action: the screen puts it inside a
// navigation link or a button. An empty subtitle or symbol still takes its place; only none
// leaves it out.
struct RowLabel : ui::View<RowLabel> {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> symbol;

  explicit RowLabel(std::string title, std::optional<std::string> subtitle = std::nullopt,
                    std::optional<std::string> symbol = std::nullopt)
      : title(std::move(title)), subtitle(std::move(subtitle)), symbol(std::move(symbol)) {}
  // Title and symbol, no subtitle.
  static RowLabel withSymbol(std::string title, std::string symbol) {
    return RowLabel(std::move(title), std::nullopt, std::move(symbol));
  }

  ui::Element body() const;
};

}  // namespace tavro
