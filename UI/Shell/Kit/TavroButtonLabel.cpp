/*
 * Draws a button face whose fill, text colour and outline all follow from the primary flag.
 */
#include "UI/Shell/Kit/TavroButtonLabel.h"

#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Shape.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroButtonLabel::body() const {
  // The opacity comes last so that it dims the text, fill and outline together; a primary face
  // keeps its outline but in a clear colour.
  return Text(title)
      .font(Font::system(15, FontWeight::semibold))
      .foregroundColor(primary ? Theme::onAccent() : Theme::ink())
      .multilineTextAlignment(TextAlignment::center)
      .fullWidth(Alignment::center)
      .padding(Edges::vertical, 14)
      .background(primary ? Theme::accent() : Theme::card(), RoundedRectangle(14))
      .overlay(RoundedRectangle(14).stroke(primary ? Color::clear() : Theme::edge(), 1))
      .opacity(enabled ? 1 : 0.4);
}

}  // namespace tavro
