#pragma once

#include <string>

#include "Platform/UI/Tree/Element.h"

namespace tavro::ui {

// A scrolling list of sections in the grouped look: each section's rows on a rounded panel with
// hairlines between them, its header above in small capitals, on the grouped backdrop.
class List : public Element {
 public:
  explicit List(Elements sections);
};

// One group of rows of a list. Rows may be plain views or lists of items (`ForEach`), and each
// row is at least 44 points high.
class Section : public Element {
 public:
  explicit Section(Elements rows);
  Section(std::string header, Elements rows);
  Section(Element header, Elements rows);
};

}  // namespace tavro::ui
