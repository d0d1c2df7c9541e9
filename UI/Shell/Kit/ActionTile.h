#pragma once

#include <functional>
#include <string>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/View.h"

namespace tavro {

// A tile with an icon and a caption for start and stop actions. Idle it is a card; active it is
// filled with the accent colour and offers to stop ("stop"); busy it shows a spinner.
struct ActionTile : ui::View<ActionTile> {
  // A system symbol when `symbol` is true, else the name of an image asset of the app.
  std::string systemImage;
  bool symbol = false;
  std::string label;
  bool active = false;
  bool busy = false;
  bool enabled = true;
  std::function<void()> action;

  struct Options {
    bool symbol = false;
    bool active = false;
    bool busy = false;
    bool enabled = true;
  };
  ActionTile(std::string systemImage, std::string label, std::function<void()> action)
      : ActionTile(std::move(systemImage), std::move(label), Options{}, std::move(action)) {}
  ActionTile(std::string systemImage, std::string label, Options options, std::function<void()> action)
      : systemImage(std::move(systemImage)),
        symbol(options.symbol),
        label(std::move(label)),
        active(options.active),
        busy(options.busy),
        enabled(options.enabled),
        action(std::move(action)) {}

  ui::Element body() const;

  // The faces, as the tile derives them.
  ui::Color contentColor() const;
  ui::Color fill() const;
  ui::Color border() const;
  ui::Color spinnerTint() const;
  std::string caption() const;
  double assetOpacity() const { return enabled ? 1 : 0.35; }
};

}  // namespace tavro
