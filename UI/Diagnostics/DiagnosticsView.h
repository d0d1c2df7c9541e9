#pragma once

#include <string>

#include "Link/Companion.h"
#include "Platform/UI/Tree/Environment.h"
#include "Platform/UI/Tree/State.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// The diagnostics screen (Route::diagnostics): the whole state of the glasses link as one
// plain-text report to read, select and copy, rebuilt every 2 s, with the ways on to the logs and
// to find-the-glasses. It asks the glasses for a fresh status once when shown and otherwise only
// reads what the session holds.
struct DiagnosticsView : ui::View<DiagnosticsView> {
  static constexpr Duration RENDER_EVERY = std::chrono::seconds(2);

  ui::EnvironmentObject<Companion> c;
  ui::State<std::string> text;  // the report as last built

  DiagnosticsView() = default;
  ui::Element body() const;

 private:
  // Builds the report; stores it only when it differs, so an unchanged one redraws nothing.
  void render() const;
};

}  // namespace tavro
