/*
 * Puts a picker control into the key window and taps the button inside it in code, which opens the
 * broadcast sheet. The view of the last call stays in one static slot, so the next call can take
 * it out of its window before adding a new one.
 */
#include "Cast/BroadcastPicker.h"

#include "Cast/CastShared.h"
#include "Platform/Log/LinkLog.h"

namespace tavro::BroadcastPicker {

namespace {

std::shared_ptr<BroadcastPickerView>& picker() {
  static std::shared_ptr<BroadcastPickerView> p;
  return p;
}

}  // namespace

std::shared_ptr<BroadcastPickerView> current() {
  return picker();
}

void show() {
  if (picker()) picker()->removeFromSuperview();
  auto view = std::make_shared<BroadcastPickerView>(HostView::Frame{0, 0, 44, 44});
  view->preferredExtension = CastShared::extensionId;
  view->showsMicrophoneButton = false;
  // Nearly transparent, not fully: a view at alpha 0 would count as hidden.
  view->alpha = 0.011;
  view->userInteractionEnabled = false;
  if (auto window = keyWindow()) window->addSubview(view);
  // Stored even when no window took it, and before the button is looked for: the next call cleans
  // up after a failed one too.
  picker() = view;
  auto button = findButton(view);
  if (!button) {
    LinkLog::warn("VeziDiveControl", "broadcast picker has no button — the broadcast service changed it");
    return;
  }
  static_cast<HostButton&>(*button).sendTouchUpInside();
}

std::shared_ptr<HostWindow> keyWindow() {
  for (const auto& scene : WindowScenes::connected()) {
    for (const auto& window : scene->windows) {
      if (window->isKey) return window;
    }
  }
  return nullptr;
}

std::shared_ptr<HostView> findButton(const std::shared_ptr<HostView>& view) {
  if (!view) return nullptr;
  if (view->isButton()) return view;
  for (const auto& sub : view->subviews()) {
    if (auto found = findButton(sub)) return found;
  }
  return nullptr;
}

}  // namespace tavro::BroadcastPicker
