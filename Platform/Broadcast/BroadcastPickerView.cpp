/*
 * Keeps a small tree of views and one process-wide record of scenes, the picker sheet, the running
 * broadcast and source arguments. A tap on the picker's inner button stores a new sheet there;
 * confirming it turns the sheet into a running broadcast, which a caller can look at or take over.
 * The static methods work on that shared record under its mutex, not on a particular picker view.
 */
#include "Platform/Broadcast/BroadcastPickerView.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace tavro {

void HostView::addSubview(const std::shared_ptr<HostView>& view) {
  if (!view) return;
  // Leaving the old parent first keeps a view from being listed twice. Adding a again to [a, b, c]
  // gives [b, c, a].
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
}

void HostView::removeFromSuperview() {
  // Lock before the reset below, which would otherwise lose the parent whose list must be edited.
  auto superview = superview_.lock();
  superview_.reset();
  if (!superview) return;
  auto& siblings = superview->subviews_;
  // Besides being the value to search for, this reference keeps the view alive if the parent's
  // list held the last one.
  auto self = shared_from_this();
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
}

namespace {

struct System {
  std::mutex mutex;
  std::vector<std::shared_ptr<WindowScenes::Scene>> scenes;
  std::optional<BroadcastService::PickerSheet> sheet;
  std::unique_ptr<BroadcastService::Broadcast> running;
  std::vector<std::string> sourceArgs;
};

System& system() {
  static System* s = new System();  // the system's state lives for the process
  return *s;
}

}  // namespace

std::vector<std::shared_ptr<WindowScenes::Scene>> WindowScenes::connected() {
  std::lock_guard lock(system().mutex);
  // Returns a copy made under the lock, so callers can walk it while scenes connect or disconnect.
  return system().scenes;
}

void WindowScenes::connect(std::shared_ptr<Scene> scene) {
  std::lock_guard lock(system().mutex);
  system().scenes.push_back(std::move(scene));
}

void WindowScenes::disconnect(const std::shared_ptr<Scene>& scene) {
  std::lock_guard lock(system().mutex);
  auto& s = system().scenes;
  s.erase(std::remove(s.begin(), s.end(), scene), s.end());
}

BroadcastPickerView::BroadcastPickerView(Frame f) {
  frame = f;
  // The system's control: a container with its button inside.
  auto container = std::make_shared<HostView>();
  container->frame = {0, 0, f.width, f.height};
  auto button = std::make_shared<HostButton>();
  button->frame = container->frame;
  // The extension name and source arguments are read at tap time, so set both before the tap. A
  // new sheet replaces the previous one.
  button->onTouchUpInside = [this] {
    std::lock_guard lock(system().mutex);
    system().sheet.emplace(BroadcastService::showPicker(preferredExtension, system().sourceArgs));
  };
  container->addSubview(button);
  addSubview(container);
}

BroadcastService::PickerSheet* BroadcastPickerView::openSheet() {
  std::lock_guard lock(system().mutex);
  auto& sheet = system().sheet;
  return sheet && sheet->isOpen() ? &*sheet : nullptr;
}

bool BroadcastPickerView::confirmOpenSheet() {
  std::lock_guard lock(system().mutex);
  auto& sheet = system().sheet;
  if (!sheet || !sheet->isOpen()) return false;
  auto broadcast = sheet->confirm();
  // The sheet goes away even if the start failed; another try needs a new tap.
  sheet.reset();
  if (!broadcast) return false;
  // Destroys a broadcast still held here, which finishes it and reaps its process.
  system().running = std::move(broadcast);
  return true;
}

void BroadcastPickerView::dismissOpenSheet() {
  std::lock_guard lock(system().mutex);
  if (system().sheet) system().sheet->dismiss();
  system().sheet.reset();
}

BroadcastService::Broadcast* BroadcastPickerView::runningBroadcast() {
  std::lock_guard lock(system().mutex);
  return system().running.get();
}

std::unique_ptr<BroadcastService::Broadcast> BroadcastPickerView::takeRunningBroadcast() {
  std::lock_guard lock(system().mutex);
  // Leaves null behind, so runningBroadcast() reports none from here on.
  return std::move(system().running);
}

void BroadcastPickerView::setSourceArgsForTesting(std::vector<std::string> args) {
  std::lock_guard lock(system().mutex);
  system().sourceArgs = std::move(args);
}

}  // namespace tavro
