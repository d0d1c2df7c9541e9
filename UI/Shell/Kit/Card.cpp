/*
 * Stacks the content with no gaps of its own, pads it by 16, and gives fill and outline the same
 * corner radius so their edges coincide.
 */
#include "UI/Shell/Kit/Card.h"

#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element Card::body() const {
  return VStack(HorizontalAlignment::leading, 0, content)
      .padding(16)
      .fullWidth(Alignment::leading)
      .background(Theme::card(), RoundedRectangle(Theme::radius))
      .overlay(RoundedRectangle(Theme::radius).stroke(Theme::line(), 1));
}

}  // namespace tavro
