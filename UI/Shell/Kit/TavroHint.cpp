/*
 * Lays out a dimmed text over the full width, so that short and wrapped hints start at the same
 * leading edge.
 */
#include "UI/Shell/Kit/TavroHint.h"

#include "Platform/UI/Controls/Text.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroHint::body() const {
  return Text(text)
      .font(Font::system(12))
      .foregroundColor(Theme::dim())
      .fullWidth(Alignment::leading)
      .padding(Edges::horizontal, 6)
      .padding(Edges::top, 6)
      .contentTransition(ContentTransition::opacity);
}

}  // namespace tavro
