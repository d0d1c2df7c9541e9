/*
 * Draws a monospaced text on a rounded, outlined panel.
 */
#include "UI/Shell/Kit/TavroMono.h"

#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Shape.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroMono::body() const {
  // The padding precedes the background so that the fill extends 14 beyond the text; fill and
  // outline share one radius so their edges coincide.
  return Text(text)
      .font(Font::system(size, FontWeight::regular, FontDesign::monospaced))
      .foregroundColor(Theme::ink())
      .textSelection(true)
      .fullWidth(Alignment::leading)
      .padding(14)
      .background(Theme::card(), RoundedRectangle(Theme::radius))
      .overlay(RoundedRectangle(Theme::radius).stroke(Theme::line(), 1));
}

}  // namespace tavro
