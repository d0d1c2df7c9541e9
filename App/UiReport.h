#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tavro {

namespace ui {
class Window;
}

// For tests that drive the app's window from outside (a display server and synthetic input):
// after frames are drawn, at most a few times a second, the visible texts, symbols, spinners and
// sliders with their frames go to <folder>/ui.txt and the last frame to <folder>/screen.png, each
// replaced whole, so a driver can find what to click and see what the app shows. When a turn
// of the loop finds no input waiting, <folder>/quiet holds its time in microseconds of the
// machine's monotonic clock (renewed a few times a second), written after a report that shows
// what every input before it made of the window: a driver that reads a time later than its last
// input (a scroll, say) knows the window has taken it and where things now stand.
class UiReport {
 public:
  UiReport(ui::Window& window, std::filesystem::path folder);
  // Called once per turn of the window's loop.
  void tick();

 private:
  // ui.txt, and screen.png with `picture`.
  void write(bool picture);
  void writeQuiet(std::chrono::steady_clock::time_point at);

  ui::Window& window_;
  std::filesystem::path folder_;
  int framesWritten_ = -1;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t eventsWritten_ = 0;
  std::chrono::steady_clock::time_point quietWritten_{};
};

}  // namespace tavro
