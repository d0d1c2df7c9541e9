/*
 * Joins the focus subject to the text view: makeView subscribes, a value crosses the main queue
 * and then opens or closes the mirror, and the coordinator holds the subscription until
 * dismantleView. The weak handle is checked on arrival, because the view can go while a value is
 * queued.
 */
#include "UI/Touchpad/KeyboardMirror.h"

#include <atomic>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

std::unique_ptr<MirrorTextView> KeyboardMirror::makeView(Context& ctx) const {
  auto view = std::make_unique<MirrorTextView>(link_);
  view->onLive = onLive_;
  view->enabled = active_;

  // Values are handed on through the main queue; one that is still queued when the subscription
  // ends is dropped with it.
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto inner = std::make_shared<Subscription>(
      focus_->subscribe([weak = view->weak(), open](const std::optional<Wire::Dict>& value) {
        DispatchQueue::main().async([weak, open, value] {
          if (!open->load()) return;
          auto self = weak.lock();
          if (!self || !(*self)->enabled) {
            LinkLog::note("Pad", std::string("focus dropped: mirror ") + (self ? "disabled" : "gone"));
            return;
          }
          if (value) {
            (*self)->open(*value);
          } else {
            (*self)->close();
          }
        });
      }));
  ctx.coordinator.sub = Subscription([inner, open] {
    open->store(false);
    inner->cancel();
  });
  return view;
}

void KeyboardMirror::updateView(MirrorTextView& view, Context&) const {
  view.onLive = onLive_;
  view.enabled = active_;
  // Clearing `enabled` only turns away later focus values; a mirror already open has to be closed
  // here.
  if (!active_) view.close();
}

void KeyboardMirror::dismantleView(MirrorTextView& view, Coordinator& coordinator) const {
  // Ends the subscription first, so a queued value cannot reopen the mirror after the close.
  coordinator.sub = Subscription();
  view.close();
}

}  // namespace tavro
