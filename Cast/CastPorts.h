#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Cast/CastPeer.h"

namespace tavro::ui {
class PictureLayer;
}

namespace tavro {

// What the cast controller needs of its neighbours, each as a small interface: the glasses
// session, the receiver, discovery and the screen it shows the viewer on. The real ones are the
// companion session, CastReceiver, CastDiscovery and the interface's global presentation; tests
// give fakes.

// What the receiver reports to the controller, on the main thread.
struct CastReceiverEvent {
  enum class Kind { connected, picture, disconnected, failed, listening };
  Kind kind = Kind::listening;
  std::string text;  // connected: the source; disconnected: why; failed: the whole failure line
  int width = 0;     // picture
  int height = 0;

  static CastReceiverEvent connected(std::string name) { return {Kind::connected, std::move(name), 0, 0}; }
  static CastReceiverEvent picture(int w, int h) { return {Kind::picture, {}, w, h}; }
  static CastReceiverEvent disconnected(std::string why) { return {Kind::disconnected, std::move(why), 0, 0}; }
  static CastReceiverEvent failed(std::string line) { return {Kind::failed, std::move(line), 0, 0}; }
  static CastReceiverEvent listening() { return {Kind::listening, {}, 0, 0}; }
  bool operator==(const CastReceiverEvent&) const = default;
};

// Takes the glasses' streams (main thread).
class CastReceiving {
 public:
  virtual ~CastReceiving() = default;
  virtual void setOnEvent(std::function<void(const CastReceiverEvent&)> onEvent) = 0;
  // Opens the listeners on `host`, the phone's address that the glasses are told to send to;
  // throws NetError when no listening socket can be made at all.
  virtual void start(const std::string& host) = 0;
  virtual void stop() = 0;
  // The layer its pictures are drawn on, which the viewer shows; none when they go elsewhere.
  virtual std::shared_ptr<ui::PictureLayer> layer() const = 0;
};

// The glasses link, as far as casting uses it (main thread).
class CastSession {
 public:
  virtual ~CastSession() = default;
  // The link is up and the hand-shake done.
  virtual bool isUp() const = 0;
  // Sends CAST with "action" (and "host" when given); false when the link was not ready.
  virtual bool cast(const std::string& action, const std::optional<std::string>& host) = 0;
};

// Finds the glasses' cast endpoint (main thread; peers come on the main thread).
class CastFinder {
 public:
  virtual ~CastFinder() = default;
  virtual void setOnPeer(std::function<void(const CastPeer&)> onPeer) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Where the receiver view is shown (main thread). Orientation masks are the platform's: 2 is
// portrait, 26 portrait and both landscapes.
class CastScreen {
 public:
  virtual ~CastScreen() = default;
  // Presents the viewer full screen over whatever is on top, animated; `presented` runs once the
  // presentation has finished. False (and nothing happens) when there is no window to show it in.
  virtual bool presentReceiver(std::function<void()> presented) = 0;
  virtual void dismissReceiver() = 0;
  // The orientations the app allows from now on; the screen makes the windows read them again
  // and, for portrait alone, turns a window that stands otherwise back to portrait.
  virtual void setOrientations(unsigned mask) = 0;
  // Keeps the screen from dimming and locking (true) or lets it again.
  virtual void setIdleTimerDisabled(bool disabled) = 0;
  // Opens the system's broadcast sheet for the extension.
  virtual void showBroadcastPicker() = 0;
};

}  // namespace tavro
