#include "UI/Diagnostics/LogsView.h"

#include "App/S.h"
#include "Platform/UI/Spacer.h"
#include "Platform/UI/Stack.h"
#include "UI/Shell/ScreenKit.h"

namespace tavro {

using namespace ui;

Element LogsView::body() const {
  return VStack(HorizontalAlignment::leading, 0,
                {TavroHeader(S::t("logs")), TavroHint(S::t("screen_comes_later")), Spacer()})
      .padding(Edges::horizontal, 16)
      .fullSize(Alignment::topLeading)
      .background(Theme::bg())
      .navigationBarHidden(true);
}

}  // namespace tavro
