#pragma once

#include <string>

#include "Platform/UI/View.h"

namespace tavro {

// The phone's settings (Route::settings). For now a stand-in that says the screen comes later.
struct SettingsView : ui::View<SettingsView> {
  SettingsView() = default;
  ui::Element body() const;

  // The web address of the sponsorship page, a setting of the build (CMake's TAVRO_SPONSOR_URL);
  // may be empty.
  static const std::string& sponsorURL();
};

}  // namespace tavro
