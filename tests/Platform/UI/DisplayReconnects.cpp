// Opens and closes the X display named by DISPLAY over and over, as programs that connect more
// than once do, and fails when the server turned any of the connections away.
//
//   tavro_display_reconnects [TIMES]
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int times = argc > 1 ? std::atoi(argv[1]) : 300;
  int refused = 0;
  for (int i = 0; i < times; ++i) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
      ++refused;
      continue;
    }
    XCloseDisplay(display);
  }
  std::printf("%d of %d connections refused\n", refused, times);
  return refused == 0 ? 0 : 1;
}
