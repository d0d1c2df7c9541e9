#pragma once

#include "Platform/UI/View.h"

namespace tavro {

// Find the glasses, with a diagnostic scan of its own (Route::findGlasses). For now a stand-in that says the screen
// comes later.
struct FindGlassesView : ui::View<FindGlassesView> {
  FindGlassesView() = default;
  ui::Element body() const;
};

}  // namespace tavro
