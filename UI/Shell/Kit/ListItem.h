#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// A tappable row card: an optional accent symbol, the title with an optional subtitle beneath it,
// and a chevron at the trailing edge.
struct ListItem : ui::View<ListItem> {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> systemImage;
  std::function<void()> action;

  ListItem(std::string title, std::optional<std::string> subtitle, std::optional<std::string> systemImage,
           std::function<void()> action)
      : title(std::move(title)),
        subtitle(std::move(subtitle)),
        systemImage(std::move(systemImage)),
        action(std::move(action)) {}
  ListItem(std::string title, std::function<void()> action)
      : ListItem(std::move(title), std::nullopt, std::nullopt, std::move(action)) {}

  ui::Element body() const;
};

}  // namespace tavro
