#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Broadcast/BroadcastService.h"

namespace tavro {

// The platform's view layer as far as the broadcast picker needs it: windows of window scenes
// holding views with frames, transparency and touch handling, some of them buttons.
class HostView : public std::enable_shared_from_this<HostView> {
 public:
  struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
  };

  virtual ~HostView() = default;
  Frame frame;
  double alpha = 1;
  bool userInteractionEnabled = true;

  void addSubview(const std::shared_ptr<HostView>& view);
  void removeFromSuperview();
  // None once it was taken out, or once the view that held it has gone.
  std::shared_ptr<HostView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<HostView>>& subviews() const { return subviews_; }
  virtual bool isButton() const { return false; }

 private:
  // Held weakly: a view does not keep its superview (a window) alive, and never reaches one
  // that has gone.
  std::weak_ptr<HostView> superview_;
  std::vector<std::shared_ptr<HostView>> subviews_;
};

// A control that acts on touch-up-inside.
class HostButton : public HostView {
 public:
  bool isButton() const override { return true; }
  std::function<void()> onTouchUpInside;
  // The control event a finished tap sends.
  void sendTouchUpInside() {
    if (onTouchUpInside) onTouchUpInside();
  }
};

class HostWindow : public HostView {
 public:
  bool isKey = false;
};

// The app's window scenes, each with its windows in order. The app registers its window; tests
// add their own.
class WindowScenes {
 public:
  struct Scene {
    std::vector<std::shared_ptr<HostWindow>> windows;
  };
  // An unordered set on the phone; here, the order of connection.
  static std::vector<std::shared_ptr<Scene>> connected();
  static void connect(std::shared_ptr<Scene> scene);
  static void disconnect(const std::shared_ptr<Scene>& scene);
};

// The system's broadcast picker control: a small view whose inner button opens the system's
// broadcast sheet with the preferred extension chosen. The sheet is the system's: it stays open
// until the user confirms it (the broadcast service starts the extension) or dismisses it.
class BroadcastPickerView : public HostView {
 public:
  explicit BroadcastPickerView(Frame frame);
  std::string preferredExtension;
  bool showsMicrophoneButton = true;

  // The sheet the last tap opened, if it is still open, and the broadcast it started.
  static BroadcastService::PickerSheet* openSheet();
  static bool confirmOpenSheet();
  static void dismissOpenSheet();
  static BroadcastService::Broadcast* runningBroadcast();
  // The user stops the broadcast in the system's controls; the extension ends it.
  static std::unique_ptr<BroadcastService::Broadcast> takeRunningBroadcast();
  // Tests: extra arguments for the extension the sheet starts (what the service captures).
  static void setSourceArgsForTesting(std::vector<std::string> args);
};

}  // namespace tavro
