#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Observe/Subject.h"
#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Tree/Element.h"
#include "Platform/UI/Tree/ViewTree.h"

struct SDL_Window;
union SDL_Event;

namespace tavro::ui {

class RenderedImage;

struct WindowOptions {
  std::string title = "Ulvo Tavro";
  // In points; the window is size × scale pixels.
  Size size = PHONE_SIZE;
  double scale = 2;
  EdgeInsets safeArea = PHONE_SAFE_AREA;
  Appearance appearance = Appearance::light;
  bool resizable = true;
  // Lowers the scale (and below a scale of 1 the height) so the window opens whole on the
  // display's usable area.
  bool fitToDisplay = true;
};

// The app's one window (SDL2): phone-shaped by default, resizable, fitted to the display. Its
// loop is the main thread: it drains the main queue, feeds focus and minimising into the
// application state and scene phase, routes touches, the mouse and the keyboard to the tree, and
// redraws only when something changed or still moves. Without a display, SDL's "dummy" or
// "offscreen" video driver runs it all the same.
//
// Pointers: every finger of a touch screen is a touch of its own; the mouse is finger 0, and with
// Ctrl held at the press a second finger 40 pt to the left moves and lifts with it (a Ctrl-drag is
// a two-finger move, a quick Ctrl-click a two-finger tap). Mouse events SDL makes from touches and
// touches it makes from the mouse are dropped, so one finger is one pointer. Losing focus cancels
// every touch.
class Window {
 public:
  explicit Window(Element root, WindowOptions options = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // False when SDL could not make the window; `error()` says why.
  bool isOpen() const { return window_ != nullptr && !closed_; }
  const std::string& error() const { return error_; }

  ViewTree& tree() { return tree_; }
  void setAppearance(Appearance appearance);
  Appearance appearance() const { return appearance_; }
  double scale() const { return options_.scale; }
  // Resizes the window to `points` (× scale pixels).
  void setSize(Size points);
  // Turns the window a quarter, as a phone turned on its side: width and height swap, and the
  // safe area moves to the sides. Only while the supported orientations allow landscape; turning
  // back to portrait is always allowed, and happens by itself when landscape is taken away.
  // Ctrl+Left and Ctrl+Right turn it from the keyboard. False when nothing turned.
  bool turn(bool toLandscape);
  bool isLandscape() const { return landscape_; }

  // Runs until the window is closed or `quit()` is called.
  int run();
  // One turn of the loop: waits up to `timeout` for input, handles it, drains the main queue,
  // updates the tree and draws when needed. False once the window has closed.
  bool runOnce(std::chrono::milliseconds timeout);
  void quit() { closed_ = true; }
  // The events the loop has taken from the display so far.
  std::uint64_t eventsTaken() const { return eventsTaken_; }
  // When the last turn found no event waiting: the moment it stopped looking. Every event the
  // display had sent before then has been handled, and the tree updated for it. None when the
  // last turn took events.
  std::optional<std::chrono::steady_clock::time_point> quietAt() const { return quietAt_; }

  int framesDrawn() const { return frames_; }
  // The pixel under a point of the last frame (tests).
  Rgba pixel(Point p) const;
  // The last frame as a PNG file.
  bool writeScreenshot(const std::filesystem::path& path) const;
  // The options in force (after fitting to the display).
  const WindowOptions& options() const { return options_; }

  // The distance of the Ctrl finger from the pointer.
  static constexpr double SECOND_FINGER_OFFSET = 40;

 private:
  void handle(const SDL_Event& e);
  void mouse(Point p, TouchPhase phase, bool control);
  void finger(std::int64_t sdlFinger, Point p, TouchPhase phase);
  static WindowOptions fitted(WindowOptions options);
  void resized();
  void applyLifecycle();
  void draw();
  Point toPoints(int x, int y) const;

  WindowOptions options_;
  ViewTree tree_;
  Appearance appearance_;
  SDL_Window* window_ = nullptr;
  std::string error_;
  bool closed_ = false;
  bool focused_ = true;
  bool minimized_ = false;
  int frames_ = 0;
  std::uint64_t eventsTaken_ = 0;
  std::optional<std::chrono::steady_clock::time_point> quietAt_;
  Point mouse_;
  bool mouseDown_ = false;
  bool twoFingers_ = false;
  // Whether Ctrl is down as of the last key event handled. SDL's own modifier state is that of the
  // last event taken from the display, which a busy loop may not have handled yet.
  bool control_ = false;
  bool landscape_ = false;
  Subscription orientations_;
  std::map<std::int64_t, TouchId> fingers_;
  TouchId nextFinger_ = 100;
  std::chrono::steady_clock::time_point lastFrame_{};
  std::unique_ptr<RenderedImage> backing_;  // the last frame, remade when the window size changes
};

}  // namespace tavro::ui
