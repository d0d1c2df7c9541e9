#include "UI/Settings/SettingsView.h"

#include "App/S.h"
#include "Platform/UI/Spacer.h"
#include "Platform/UI/Stack.h"
#include "UI/Shell/ScreenKit.h"

#ifndef TAVRO_SPONSOR_URL
#define TAVRO_SPONSOR_URL ""
#endif

namespace tavro {

using namespace ui;

const std::string& SettingsView::sponsorURL() {
  static const std::string url = TAVRO_SPONSOR_URL;
  return url;
}

Element SettingsView::body() const {
  return VStack(HorizontalAlignment::leading, 0,
                {TavroHeader(S::t("settings")), TavroHint(S::t("screen_comes_later")), Spacer()})
      .padding(Edges::horizontal, 16)
      .fullSize(Alignment::topLeading)
      .background(Theme::bg())
      .navigationBarHidden(true);
}

}  // namespace tavro
