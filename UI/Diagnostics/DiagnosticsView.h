#pragma once

#include "Platform/UI/View.h"

namespace tavro {

// The diagnostics report (Route::diagnostics). For now a stand-in that says the screen comes later.
struct DiagnosticsView : ui::View<DiagnosticsView> {
  DiagnosticsView() = default;
  ui::Element body() const;
};

}  // namespace tavro
