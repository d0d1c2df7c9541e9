#include "UI/Touchpad/TouchpadView.h"

#include "App/S.h"
#include "Platform/UI/Spacer.h"
#include "Platform/UI/Stack.h"
#include "Platform/UI/Text.h"
#include "UI/Shell/ScreenKit.h"

namespace tavro {

using namespace ui;

Element TouchpadView::body() const {
  // Embedded beside Home there is nothing to go back to: the title stands alone.
  Element top = embedded ? Element(Text(S::t("touchpad_keyboard"))
                                       .font(Font::system(26))
                                       .foregroundColor(Theme::ink())
                                       .fullWidth(Alignment::leading)
                                       .padding(Edges::vertical, 14))
                         : Element(TavroHeader(S::t("touchpad_keyboard")));
  return VStack(HorizontalAlignment::leading, 0, {top, TavroHint(S::t("screen_comes_later")), Spacer()})
      .padding(Edges::horizontal, 16)
      .fullSize(Alignment::topLeading)
      .background(Theme::bg())
      .navigationBarHidden(true);
}

}  // namespace tavro
