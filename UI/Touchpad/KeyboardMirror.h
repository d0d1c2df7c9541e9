#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Link/Wire.h"
#include "Platform/Observe/Subject.h"
#include "Platform/UI/Hosts/PlatformView.h"
#include "UI/Touchpad/MirrorTextView.h"

namespace tavro {

class PadLink;

// Keeps what the keyboard mirror listens to: dropping `sub` ends the subscription, and with it
// every focus value still on its way.
struct KeyboardMirrorCoordinator {
  Subscription sub;
};

// Puts the keyboard mirror into a screen and feeds it the glasses' focus messages: a dictionary
// opens (or refreshes) it, an empty value closes it. While `active` is false focus values are
// dropped and the mirror stays closed.
class KeyboardMirror final : public ui::Representable<KeyboardMirror, MirrorTextView, KeyboardMirrorCoordinator> {
 public:
  using Focus = Subject<std::optional<Wire::Dict>>;

  KeyboardMirror(std::shared_ptr<PadLink> link, Focus& focus, bool active, std::function<void(bool)> onLive)
      : link_(std::move(link)), focus_(&focus), active_(active), onLive_(std::move(onLive)) {}

  std::unique_ptr<MirrorTextView> makeView(Context& ctx) const;
  void updateView(MirrorTextView& view, Context& ctx) const;
  void dismantleView(MirrorTextView& view, Coordinator& coordinator) const;

 private:
  std::shared_ptr<PadLink> link_;
  Focus* focus_;
  bool active_;
  std::function<void(bool)> onLive_;
};

}  // namespace tavro
