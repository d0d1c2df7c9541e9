/*
 * Opens one SDL window and runs its loop. Each turn takes the waiting events, turns them into
 * touches, keys, text and size changes on the view tree, drains the main queue, updates the tree
 * and, if it needs display, paints it into a backing image that is copied to the window surface.
 * Positions are converted to points before they reach the tree. If SDL fails in the constructor,
 * the window pointer stays null, the error text is kept and the loop ends at its first turn.
 */
#include "Platform/UI/Hosts/Window.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Application.h"
#include "Platform/UI/Drawing/RenderedImage.h"
#include "Platform/UI/Hosts/Orientation.h"
#include "Platform/UI/Hosts/UiLog.h"

namespace tavro::ui {

// SDL counts subsystem inits, so the init and quit here leave video as it was found. A size of 400
// × 800 points at scale 2 on a 1440 × 900 usable area gives min(852 / 800, 1424 / 400) = 1.065, so
// the scale becomes 1.06.
WindowOptions Window::fitted(WindowOptions options) {
  if (!options.fitToDisplay || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return options;
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.h > 0 && usable.w > 0) {
    // Room for the window's title bar and borders, which the usable area does not count.
    const double height = usable.h - 48.0;
    const double width = usable.w - 16.0;
    double fit = std::min(height / options.size.height, width / options.size.width);
    if (fit < options.scale) {
      if (fit >= 1) {
        options.scale = std::floor(fit * 100) / 100;
      } else {
        // The scale stops at 1 and the size gives way instead: with 700 usable pixels of height,
        // 400 × 800 becomes 400 × 652. Room under 200 counts as 200.
        options.scale = 1;
        options.size.height = std::max(200.0, std::floor(height));
        options.size.width = std::min(options.size.width, std::max(200.0, std::floor(width)));
      }
    }
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return options;
}

// Members are initialised in declaration order: the fitted options come first because the tree and
// the appearance read them.
Window::Window(Element root, WindowOptions options)
    : options_(fitted(std::move(options))),
      tree_(std::move(root), options_.size, options_.safeArea),
      appearance_(options_.appearance) {
  DispatchQueue::drainMain();  // the thread that owns the window is the main thread
  tree_.setDisplayScale(options_.scale);
  tree_.makeKey();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error_ = SDL_GetError();
    uiLog(LogLevel::error, "no window: " + error_);
    return;
  }
  Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | (options_.resizable ? SDL_WINDOW_RESIZABLE : 0);
  window_ = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             int(std::lround(options_.size.width * options_.scale)),
                             int(std::lround(options_.size.height * options_.scale)), flags);
  if (!window_) {
    error_ = SDL_GetError();
    uiLog(LogLevel::error, "no window: " + error_);
    // The destructor quits video only when a window exists, so this path has to give back its own
    // init.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return;
  }
  resized();
  // With focused_ starting true and minimized_ false, the application is set active before any
  // event arrives.
  applyLifecycle();
  orientations_ = SupportedOrientations::changed().subscribe([this](const Unit&) {
    if (landscape_ && !SupportedOrientations::allowsLandscape()) turn(false);
  });
  // Typed text is wanted only while a text field is the first responder.
  SDL_StopTextInput();
  tree_.setTextInputHook([](bool wanted) {
    if (wanted) {
      SDL_StartTextInput();
    } else {
      SDL_StopTextInput();
    }
  });
}

Window::~Window() {
  // The orientation callback holds `this`, so it is cancelled before the window is torn down.
  orientations_.cancel();
  tree_.setTextInputHook({});
  backing_.reset();
  if (window_) {
    SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
}

void Window::setAppearance(Appearance appearance) {
  appearance_ = appearance;
  tree_.setNeedsDisplay();
}

// Window units become pixels, then points. In a window 400 units and 800 pixels wide at scale 2, x
// = 100 is pixel 200 and so point 100. The ratio of the widths serves both axes, and a width of 0
// falls back to a ratio of 1.
Point Window::toPoints(int x, int y) const {
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GetWindowSizeInPixels(window_, &pw, &ph);
  double ratio = w > 0 ? double(pw) / w : 1;
  return {x * ratio / options_.scale, y * ratio / options_.scale};
}

void Window::setSize(Size points) {
  if (!window_) return;
  SDL_SetWindowSize(window_, int(std::lround(points.width * options_.scale)),
                    int(std::lround(points.height * options_.scale)));
  resized();
}

bool Window::turn(bool toLandscape) {
  if (!window_ || toLandscape == landscape_) return false;
  if (toLandscape && !SupportedOrientations::allowsLandscape()) return false;
  landscape_ = toLandscape;
  // The status bar and the home indicator of a phone held sideways: the sides are kept clear.
  const EdgeInsets upright = options_.safeArea;
  // Upright insets of 47 at the top and 34 at the bottom become 0, 47, 21, 47; a bottom of 0 stays
  // 0.
  tree_.setSafeArea(landscape_ ? EdgeInsets{0, upright.top, upright.bottom > 0 ? 21.0 : 0.0, upright.top} : upright);
  const Size now = tree_.size();
  // setSize measures the window at once, so the tree is laid out for the new size without waiting
  // for SDL's size event.
  setSize({now.height, now.width});
  return true;
}

// The tree takes its size from the pixels the window really has, which may differ from the size
// asked for.
void Window::resized() {
  int pw = 0, ph = 0;
  SDL_GetWindowSizeInPixels(window_, &pw, &ph);
  tree_.setSize({pw / options_.scale, ph / options_.scale});
  tree_.setNeedsDisplay();
}

// Minimised outranks focus, so a minimised window counts as background even while focused_ is
// still true.
void Window::applyLifecycle() {
  // Minimised is the background; shown without focus is inactive, as with the phone's app
  // switcher or notification centre in front.
  AppState state = minimized_ ? AppState::background : focused_ ? AppState::active : AppState::inactive;
  ScenePhase phase = minimized_ ? ScenePhase::background : focused_ ? ScenePhase::active : ScenePhase::inactive;
  Application::shared().setState(state);
  Application::shared().setScenePhase(phase);
}

void Window::handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT: closed_ = true; break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED: resized(); break;
        case SDL_WINDOWEVENT_EXPOSED: tree_.setNeedsDisplay(); break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          focused_ = true;
          applyLifecycle();
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          focused_ = false;
          // The release of Ctrl or of the button may go to another window. Left set, these flags
          // would make the next click a two-finger one, or let the next motion carry on a
          // cancelled touch.
          control_ = false;
          mouseDown_ = false;
          tree_.cancelTouches();
          applyLifecycle();
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
          minimized_ = true;
          applyLifecycle();
          break;
        case SDL_WINDOWEVENT_RESTORED:
          minimized_ = false;
          applyLifecycle();
          tree_.setNeedsDisplay();
          break;
        case SDL_WINDOWEVENT_CLOSE: closed_ = true; break;
        default: break;
      }
      break;
    case SDL_MOUSEMOTION:
      if (e.motion.which == SDL_TOUCH_MOUSEID) break;  // made from a touch, which came on its own
      // Kept up to date with no button down too, because wheel events are delivered at this point.
      mouse_ = toPoints(e.motion.x, e.motion.y);
      if (mouseDown_) mouse(mouse_, TouchPhase::moved, false);
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button != SDL_BUTTON_LEFT) break;
      mouse_ = toPoints(e.button.x, e.button.y);
      mouse(mouse_, TouchPhase::began, control_);
      break;
    case SDL_MOUSEBUTTONUP:
      if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button != SDL_BUTTON_LEFT) break;
      mouse_ = toPoints(e.button.x, e.button.y);
      // A release whose press was cancelled by losing focus is dropped here.
      if (mouseDown_) mouse(mouse_, TouchPhase::ended, false);
      break;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
      if (e.tfinger.touchId == SDL_MOUSE_TOUCHID) break;  // made from the mouse, which came on its own
      int w = 0, h = 0;
      SDL_GetWindowSize(window_, &w, &h);
      // SDL gives finger positions as fractions of the window: 0.5 across 400 units is 200, which
      // toPoints then converts like a mouse position.
      Point p = toPoints(int(std::lround(e.tfinger.x * w)), int(std::lround(e.tfinger.y * h)));
      TouchPhase phase = e.type == SDL_FINGERDOWN ? TouchPhase::began
                         : e.type == SDL_FINGERUP ? TouchPhase::ended
                                                  : TouchPhase::moved;
      finger(std::int64_t(e.tfinger.fingerId), p, phase);
      break;
    }
    case SDL_TEXTINPUT: tree_.textInput(e.text.text); break;
    case SDL_MOUSEWHEEL: {
      // A flipped wheel reports the other way round; told back, both move the content alike.
      const double dir = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      tree_.wheel(mouse_, {e.wheel.preciseX * dir, e.wheel.preciseY * dir});
      break;
    }
    case SDL_KEYUP: control_ = (e.key.keysym.mod & KMOD_CTRL) != 0; break;
    case SDL_KEYDOWN: {
      control_ = (e.key.keysym.mod & KMOD_CTRL) != 0;
      KeyEvent k;
      // The event's text stays empty here; typed characters reach the tree through SDL_TEXTINPUT.
      k.key = SDL_GetKeyName(e.key.keysym.sym);
      std::erase(k.key, ' ');  // "Page Down" → "PageDown"
      k.shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
      k.control = (e.key.keysym.mod & KMOD_CTRL) != 0;
      k.alt = (e.key.keysym.mod & KMOD_ALT) != 0;
      // The key is swallowed only if the window really turned; a refused turn lets it through to
      // the tree.
      if (k.control && (k.key == "Left" || k.key == "Right") && turn(!landscape_)) break;
      tree_.key(k);
      break;
    }
    default: break;
  }
}

// Ctrl is read only at the press and held in twoFingers_, so letting go of it during a drag does
// not lose the second finger. Both fingers share one timestamp; with the pointer at x = 100 the
// second is at 60.
void Window::mouse(Point p, TouchPhase phase, bool control) {
  if (phase == TouchPhase::began) {
    mouseDown_ = true;
    twoFingers_ = control;
  }
  const Instant t = Clock::shared().now();
  tree_.touch({0, p, t, phase});
  if (twoFingers_) tree_.touch({1, {p.x - SECOND_FINGER_OFFSET, p.y}, t, phase});
  if (phase == TouchPhase::ended || phase == TouchPhase::cancelled) {
    mouseDown_ = false;
    twoFingers_ = false;
  }
}

// Each press gets a fresh touch id from 100 upwards, clear of the mouse's 0 and 1. A repeated
// press of a known finger is ignored, as are moves and lifts of an unknown one. The entry goes
// only after the lift is delivered, since its id is still needed for that.
void Window::finger(std::int64_t sdlFinger, Point p, TouchPhase phase) {
  auto it = fingers_.find(sdlFinger);
  if (phase == TouchPhase::began) {
    if (it != fingers_.end()) return;
    it = fingers_.emplace(sdlFinger, nextFinger_++).first;
  } else if (it == fingers_.end()) {
    return;
  }
  tree_.touch({it->second, p, Clock::shared().now(), phase});
  if (phase == TouchPhase::ended) fingers_.erase(it);
}

bool Window::writeScreenshot(const std::filesystem::path& path) const {
  return backing_ && backing_->writePng(path);
}

void Window::draw() {
  SDL_Surface* target = SDL_GetWindowSurface(window_);
  if (!target) return;
  Size points{target->w / options_.scale, target->h / options_.scale};
  // The backing image must match the surface pixel for pixel, as the blit below does not scale.
  if (!backing_ || backing_->pixelWidth() != target->w || backing_->pixelHeight() != target->h) {
    backing_ = std::make_unique<RenderedImage>(points, options_.scale);
  }
  backing_->draw(tree_, appearance_);
  cairo_surface_t* s = backing_->surface();
  // This surface borrows the backing image's pixels without copying them, so the image must
  // outlive it; freeing it leaves the pixels alone.
  SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(
      cairo_image_surface_get_data(s), cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), 32,
      cairo_image_surface_get_stride(s), SDL_PIXELFORMAT_ARGB8888);
  if (src) {
    SDL_BlitSurface(src, nullptr, target, nullptr);
    SDL_FreeSurface(src);
  }
  SDL_UpdateWindowSurface(window_);
  ++frames_;
}

Rgba Window::pixel(Point p) const {
  return backing_ ? backing_->pixel(p) : Rgba{0, 0, 0, 0};
}

bool Window::runOnce(std::chrono::milliseconds timeout) {
  if (!isOpen()) return false;
  // While something moves the loop wakes for the next frame (about 60 a second).
  auto wait = timeout;
  if (tree_.isAnimating()) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastFrame_);
    // With 5 ms gone since the last frame the wait is at most 11 ms; with 30 ms gone it is 0, and
    // the loop only polls.
    wait = std::min(wait, std::max(std::chrono::milliseconds(0), std::chrono::milliseconds(16) - since));
  }
  SDL_Event e;
  quietAt_.reset();
  if (SDL_WaitEventTimeout(&e, int(wait.count()))) {
    handle(e);
    ++eventsTaken_;
    while (SDL_PollEvent(&e)) {
      handle(e);
      ++eventsTaken_;
    }
  } else {
    quietAt_ = std::chrono::steady_clock::now();
  }
  // Queued work runs before the update, so what it changes in the tree can show in this turn's
  // frame.
  DispatchQueue::drainMain();
  tree_.update();
  // A minimised window keeps updating its tree but is not painted; the restore event asks for
  // display again.
  if (!closed_ && !minimized_ && tree_.needsDisplay()) {
    draw();
    lastFrame_ = std::chrono::steady_clock::now();
  }
  return isOpen();
}

int Window::run() {
  // Short waits keep the main queue's work (posted from other threads) flowing between events.
  while (runOnce(std::chrono::milliseconds(8))) {
  }
  return 0;
}

}  // namespace tavro::ui
