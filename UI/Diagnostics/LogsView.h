#pragma once

#include "Platform/UI/View.h"

namespace tavro {

// The glasses' and the phone's logs (Route::logs). For now a stand-in that says the screen comes later.
struct LogsView : ui::View<LogsView> {
  LogsView() = default;
  ui::Element body() const;
};

}  // namespace tavro
