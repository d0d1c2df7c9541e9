/*
 * Lays out a row with a back button, a title and a spinner, where a flexible gap pushes the
 * spinner to the trailing edge. The caller's title and busy flag drive the animations, and the
 * view keeps no state of its own.
 */
#include "UI/Shell/Kit/TavroHeader.h"

#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Controls/ProgressView.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "Platform/UI/Tree/If.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroHeader::body() const {
  Element back = Button(
                     [this] {
                       // Calling an empty std::function throws, so onBack is tested before it is
                       // used.
                       if (onBack) {
                         onBack();
                       } else {
                         dismiss();
                       }
                     },
                     Image::system("chevron.left")
                         .font(Font::body().weight(FontWeight::semibold))
                         .foregroundColor(Theme::ink())
                         .frame(40, 40)
                         .background(Theme::card(), Circle())
                         .overlay(Circle().stroke(Theme::line(), 1)))
                     .buttonStyle(PressScale());
  // A long title may shrink to 0.7 of its size, from 26 to 18.2, to fit its two lines.
  Element name = Text(title)
                     .font(Font::system(26))
                     .foregroundColor(Theme::ink())
                     .lineLimit(2)
                     .minimumScaleFactor(0.7)
                     .contentTransition(ContentTransition::opacity)
                     .animation(Animation::easeInOut(0.25), title);
  // The transition only says how the spinner comes and goes; its timing is the 0.2 s animation
  // that the row below binds to busy.
  Element spinner =
      If(busy, ProgressView().tint(Theme::accent()).transition(Transition::opacity().combined(Transition::scale())));
  return HStack(VerticalAlignment::center, 12, {back, name, Spacer(0), spinner})
      .animation(Animation::easeInOut(0.2), busy)
      .padding(Edges::top, 8)
      .padding(Edges::bottom, 10);
}

}  // namespace tavro
