#pragma once

#include <functional>
#include <memory>

#include "Platform/UI/Hosts/PlatformView.h"

namespace tavro::ui {

// A transparent surface that hands every finger's raw events (ids, points in the surface, time
// stamps, phases) to its owner: several fingers at once, and exclusive while it follows any.
class TouchSurfaceView : public PlatformView {
 public:
  using Handler = std::function<void(const Touch&)>;
  TouchSurfaceView();
  Handler onTouch;

  void touchesBegan(const std::vector<Touch>& touches) override { forward(touches); }
  void touchesMoved(const std::vector<Touch>& touches) override { forward(touches); }
  void touchesEnded(const std::vector<Touch>& touches) override { forward(touches); }
  void touchesCancelled(const std::vector<Touch>& touches) override { forward(touches); }

 private:
  void forward(const std::vector<Touch>& touches) {
    for (const auto& t : touches) {
      if (onTouch) onTouch(t);
    }
  }
};

// The surface as a view; it takes all the space it is offered.
class TouchSurface : public Representable<TouchSurface, TouchSurfaceView> {
 public:
  explicit TouchSurface(TouchSurfaceView::Handler onTouch) : onTouch_(std::move(onTouch)) {}
  std::unique_ptr<TouchSurfaceView> makeView(Context&) const { return std::make_unique<TouchSurfaceView>(); }
  void updateView(TouchSurfaceView& view, Context&) const { view.onTouch = onTouch_; }

 private:
  TouchSurfaceView::Handler onTouch_;
};

}  // namespace tavro::ui
