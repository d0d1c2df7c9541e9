#pragma once

#include <optional>
#include <string>

#include "Platform/UI/Tree/Binding.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// Shows a bound optional text as a capsule callout at the bottom of the view it wraps; none shows
// nothing and takes no room. It never clears the text: each screen clears its own after a delay
// of its own.
struct TavroToastModifier : ui::View<TavroToastModifier> {
  ui::Element content;
  ui::Binding<std::optional<std::string>> text;

  TavroToastModifier(ui::Element content, ui::Binding<std::optional<std::string>> text)
      : content(std::move(content)), text(std::move(text)) {}
  ui::Element body() const;
};

// `content` with its toast overlay bound to `text`.
ui::Element tavroToast(ui::Element content, ui::Binding<std::optional<std::string>> text);

}  // namespace tavro
