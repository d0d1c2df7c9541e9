#include "Cast/AppCastScreen.h"

#include "Cast/BroadcastPicker.h"
#include "Cast/CastControl.h"
#include "Cast/CastReceiverView.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/IdleTimer.h"
#include "Platform/UI/Hosts/Orientation.h"
#include "Platform/UI/Navigation/Presentation.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro {

bool AppCastScreen::presentReceiver(std::function<void()> presented) {
  // Without a key window the cast runs on without the viewer.
  if (!ui::ViewTree::keyTree()) return false;
  // Over whatever the window shows, sheets included: the one global full-screen presentation.
  ui::GlobalPresentation::present(ui::Element(CastReceiverView()));
  if (presented) DispatchQueue::main().async(std::move(presented));
  return true;
}

void AppCastScreen::dismissReceiver() {
  ui::GlobalPresentation::dismiss();
}

void AppCastScreen::setOrientations(unsigned mask) {
  // The windows' own mask: they turn back to portrait when landscape is taken away.
  ui::SupportedOrientations::set(mask);
}

void AppCastScreen::setIdleTimerDisabled(bool disabled) {
  IdleTimer::shared()->setDisabled(disabled);
}

void AppCastScreen::showBroadcastPicker() {
  BroadcastPicker::show();
}

}  // namespace tavro
