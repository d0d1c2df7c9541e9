#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/UI/Hosts/PlatformView.h"

typedef struct _cairo_surface cairo_surface_t;

namespace tavro::ui {

// One decoded picture: 32-bit pixels, each B, G, R, A in memory (alpha ignored: opaque).
struct VideoFrame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<std::uint8_t> pixels;
};

// A layer that shows the latest decoded picture fitted whole into its frame (its proportions kept)
// on black. Pictures may come from any thread; the window shows each new one at its next frame.
class PictureLayer final : public Layer {
 public:
  PictureLayer();
  ~PictureLayer() override;

  // Shows `frame` from now on (any thread).
  void enqueue(VideoFrame frame);
  // Drops the picture: black until the next one (any thread).
  void flush();
  bool hasPicture() const;
  Size pictureSize() const;
  // Where the picture lands inside `rect`: fitted whole, centred.
  static Rect fitted(Size picture, Rect rect);

 protected:
  void drawContent(DrawContext& ctx, Rect rect) override;

 private:
  void redraw();

  mutable std::mutex mutex_;
  cairo_surface_t* surface_ = nullptr;
  Size size_;
};

}  // namespace tavro::ui
