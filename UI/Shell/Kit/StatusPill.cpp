/*
 * Draws a dot and a text as the face of a button and moves the dot through a single flag, pulse,
 * which switches dotScale between 1 and 1.35.
 */
#include "UI/Shell/Kit/StatusPill.h"

#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element StatusPill::body() const {
  Element label = HStack(VerticalAlignment::center, 8,
                         {Circle()
                              .fill(color)
                              .frame(8, 8)
                              .scaleEffect(dotScale())
                              .animation(Animation::easeInOut(0.9).repeatForever(true), *pulse),
                          Text(text).font(Font::callout()).foregroundColor(Theme::ink()).lineLimit(2)})
                      .padding(Edges::horizontal, 14)
                      .padding(Edges::vertical, 9)
                      .background(Theme::cardHi(), Capsule());
  // The flag is set on appearing, not at construction, because the repeating animation is bound to
  // pulse and needs a change of its value to start.
  return Button(action, label).buttonStyle(PressScale()).onAppear([this] { pulse = true; });
}

}  // namespace tavro
