#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "Platform/UI/Tree/View.h"

namespace tavro {

// A bordered panel around any content, stacked in a column from the leading edge; as wide as
// the space offered, as high as its content.
struct Card : ui::View<Card> {
  ui::Elements content;

  explicit Card(ui::Elements content) : content(std::move(content)) {}
  explicit Card(ui::Element content) : content{std::move(content)} {}
  // The content from a builder, called once, here.
  template <std::invocable F>
  requires(!std::convertible_to<F, ui::Element>) explicit Card(F&& build) : Card(build()) {}

  ui::Element body() const;
};

}  // namespace tavro
