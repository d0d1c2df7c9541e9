#pragma once

#include "Platform/UI/View.h"

namespace tavro {

// The glasses' own settings screens, served by the glasses (Route::glassesSettings). For now a
// stand-in that says the screen comes later.
struct GlassesSettingsView : ui::View<GlassesSettingsView> {
  GlassesSettingsView() = default;
  ui::Element body() const;
};

}  // namespace tavro
