/*
 * Puts a dimmed label and a stronger value in one row, with a flexible gap that pushes the value
 * to the trailing edge.
 */
#include "UI/Shell/Kit/TavroKV.h"

#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroKV::body() const {
  // The fade is bound to value, so drawing the row again with the same value starts no animation.
  return HStack(VerticalAlignment::firstTextBaseline, 12,
                {Text(key).font(Font::system(14)).foregroundColor(Theme::dim()), Spacer(8),
                 Text(value)
                     .font(Font::system(14, FontWeight::medium))
                     .foregroundColor(Theme::ink())
                     .multilineTextAlignment(TextAlignment::trailing)
                     .contentTransition(ContentTransition::opacity)
                     .animation(Animation::easeInOut(0.25), value)})
      .padding(Edges::vertical, 7);
}

}  // namespace tavro
