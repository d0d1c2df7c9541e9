#pragma once

#include <functional>
#include <memory>

#include "Platform/UI/Hosts/PlatformView.h"
#include "UI/Touchpad/PadState.h"
#include "UI/Touchpad/PadTouchView.h"

namespace tavro {

class PadLink;

// The touch surface as a view: a transparent `PadTouchView` over the pad that sends its gestures
// through `link` and reports its state to `onState`. Taken down, it releases whatever it holds
// on the glasses without telling its owner.
class PadSurface final : public ui::Representable<PadSurface, PadTouchView> {
 public:
  PadSurface(std::shared_ptr<PadLink> link, double zone, std::function<void(const PadState&)> onState)
      : link_(std::move(link)), zone_(zone), onState_(std::move(onState)) {}

  std::unique_ptr<PadTouchView> makeView(Context&) const {
    auto view = std::make_unique<PadTouchView>();
    apply(*view);
    return view;
  }
  void updateView(PadTouchView& view, Context&) const { apply(view); }
  void dismantleView(PadTouchView& view, Coordinator&) const {
    view.onState = nullptr;
    view.reset();
  }

 private:
  void apply(PadTouchView& view) const {
    view.link = link_;
    view.zone = zone_;
    view.onState = onState_;
  }

  std::shared_ptr<PadLink> link_;
  double zone_;
  std::function<void(const PadState&)> onState_;
};

}  // namespace tavro
