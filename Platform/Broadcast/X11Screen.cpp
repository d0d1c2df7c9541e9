/*
 * Captures the root window of the default X display into NV12 pictures. open() connects and
 * attach() sets up one shared-memory image, which the X server fills on each capture() and which
 * is then converted into a freshly allocated picture. Size and image are fixed in attach(), so
 * capture() depends on its success.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

#include "Platform/Broadcast/BroadcastSources.h"

namespace tavro {

namespace {

// Full-range BT.601, as the phone's "420f" pictures are.
std::uint8_t lumaOf(int r, int g, int b) {
  // The weights add up to 256 and 128 rounds to nearest, so white (255, 255, 255) gives exactly
  // 255.
  return static_cast<std::uint8_t>(std::clamp((77 * r + 150 * g + 29 * b + 128) >> 8, 0, 255));
}

class X11Screen final : public ScreenSource {
 public:
  static std::unique_ptr<X11Screen> open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    auto s = std::unique_ptr<X11Screen>(new X11Screen(d));
    // Dropping the half-built object runs the destructor, which releases whatever attach() had
    // obtained.
    if (!s->attach()) return nullptr;
    return s;
  }
  ~X11Screen() override {
    // Copes with an attach() that stopped at any step. The server detaches first, then this
    // process, and the display closes last because the detach request needs it.
    if (image_) {
      if (attached_) XShmDetach(display_, &shm_);
      if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      image_->data = nullptr;  // the segment was never Xlib's to free
      XDestroyImage(image_);
    }
    XCloseDisplay(display_);
  }
  int width() const override { return w_; }
  int height() const override { return h_; }

  std::shared_ptr<const PixelBuffer> capture(std::int64_t) override {
    if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) return nullptr;
    auto p = PixelBuffer::make(w_, h_);
    const auto* px = reinterpret_cast<const std::uint8_t*>(image_->data);
    const int bpl = image_->bytes_per_line;
    for (int y = 0; y < h_; ++y) {
      const std::uint8_t* row = px + static_cast<std::size_t>(y) * bpl;
      std::uint8_t* out = p->luma.data() + static_cast<std::size_t>(y) * p->lumaStride;
      // Each pixel is four bytes in the order blue, green, red, unused.
      for (int x = 0; x < w_; ++x) out[x] = lumaOf(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
    }
    for (int y = 0; y < p->chromaHeight(); ++y) {
      // Chroma comes from the top left pixel of each 2 x 2 block, without averaging. A height of 5
      // uses rows 0, 2 and 4.
      const std::uint8_t* row = px + static_cast<std::size_t>(std::min(2 * y, h_ - 1)) * bpl;
      std::uint8_t* out = p->chroma.data() + static_cast<std::size_t>(y) * p->chromaStride;
      for (int x = 0; x < p->chromaStride / 2; ++x) {
        int sx = std::min(2 * x, w_ - 1);
        int b = row[4 * sx], g = row[4 * sx + 1], r = row[4 * sx + 2];
        // The weights in each formula add up to 0, so greys land on 128. The clamp is needed: pure
        // blue gives 128 + 128 = 256, stored as 255.
        out[2 * x] = static_cast<std::uint8_t>(std::clamp(((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128, 0, 255));
        out[2 * x + 1] = static_cast<std::uint8_t>(std::clamp(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128, 0, 255));
      }
    }
    return p;
  }

 private:
  explicit X11Screen(Display* d) : display_(d) {}

  bool attach() {
    if (!XShmQueryExtension(display_)) return false;
    int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    w_ = DisplayWidth(display_, screen);
    h_ = DisplayHeight(display_, screen);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, w_, h_);
    // capture() steps four bytes per pixel, so other depths are refused here.
    if (!image_ || image_->bits_per_pixel != 32) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    // The image and the segment info share one mapping, so what the server writes is what
    // capture() reads.
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return false;
    attached_ = XShmAttach(display_, &shm_);
    // The attach request is only queued until now. The server must have handled it before the
    // segment is marked for removal below, or it might no longer find it.
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    return attached_;
  }

  Display* display_;
  Window root_ = 0;
  int w_ = 0, h_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  // Tells the destructor whether the server has a segment to detach.
  bool attached_ = false;
};

}  // namespace

std::unique_ptr<ScreenSource> makeX11Screen() {
  return X11Screen::open();
}

}  // namespace tavro
