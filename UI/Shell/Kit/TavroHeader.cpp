#include "UI/Shell/Kit/TavroHeader.h"

#include "Platform/UI/Animation.h"
#include "Platform/UI/Button.h"
#include "Platform/UI/If.h"
#include "Platform/UI/Image.h"
#include "Platform/UI/ProgressView.h"
#include "Platform/UI/Shape.h"
#include "Platform/UI/Spacer.h"
#include "Platform/UI/Stack.h"
#include "Platform/UI/Text.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroHeader::body() const {
  Element back = Button(
                     [this] {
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
  Element name = Text(title)
                     .font(Font::system(26))
                     .foregroundColor(Theme::ink())
                     .lineLimit(2)
                     .minimumScaleFactor(0.7)
                     .contentTransition(ContentTransition::opacity)
                     .animation(Animation::easeInOut(0.25), title);
  Element spinner =
      If(busy, ProgressView().tint(Theme::accent()).transition(Transition::opacity().combined(Transition::scale())));
  return HStack(VerticalAlignment::center, 12, {back, name, Spacer(0), spinner})
      .animation(Animation::easeInOut(0.2), busy)
      .padding(Edges::top, 8)
      .padding(Edges::bottom, 10);
}

}  // namespace tavro
