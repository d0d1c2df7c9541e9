#pragma once

#include <chrono>
#include <filesystem>

namespace tavro {

namespace ui {
class Window;
}

// For tests that drive the app's window from outside (a display server and synthetic input):
// after frames are drawn, at most a few times a second, the visible texts, symbols, spinners and
// sliders with their frames go to <folder>/ui.txt and the last frame to <folder>/screen.png, each
// replaced whole, so a driver can find what to click and see what the app shows.
class UiReport {
 public:
  UiReport(ui::Window& window, std::filesystem::path folder);
  // Called once per turn of the window's loop.
  void tick();

 private:
  void write();

  ui::Window& window_;
  std::filesystem::path folder_;
  int framesWritten_ = -1;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace tavro
