#pragma once

#include <string>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// The caption above a group of a screen: its title in capitals, small and spaced out.
struct SectionHeader : ui::View<SectionHeader> {
  std::string title;

  explicit SectionHeader(std::string title) : title(std::move(title)) {}
  ui::Element body() const;

  // Upper case by the Unicode mapping that no locale changes ("straße" gives "STRASSE").
  static std::string upper(const std::string& text);
};

}  // namespace tavro
