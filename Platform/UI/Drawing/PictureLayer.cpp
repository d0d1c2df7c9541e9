/*
 * Keeps the latest video picture as a Cairo surface and paints it fitted into the layer. enqueue
 * copies a frame into a new surface and swaps it in, flush removes it, and both then ask for a
 * redraw on the main queue. surface_ and size_ change together under mutex_, so drawContent sees a
 * matching pair.
 */
#include "Platform/UI/Drawing/PictureLayer.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::ui {

PictureLayer::PictureLayer() {
  setBackgroundColor(Color::black());
}

PictureLayer::~PictureLayer() {
  if (surface_) cairo_surface_destroy(surface_);
}

void PictureLayer::enqueue(VideoFrame frame) {
  // A frame whose buffer is too small for its stated size is dropped, and the previous picture
  // stays. A width of 1920 needs a stride of at least 7680 bytes.
  if (frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4 ||
      frame.pixels.size() < std::size_t(frame.stride) * std::size_t(frame.height)) {
    return;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, frame.width, frame.height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return;
  }
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int dstStride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < frame.height; ++y) {
    std::memcpy(dst + std::size_t(y) * std::size_t(dstStride),
                frame.pixels.data() + std::size_t(y) * std::size_t(frame.stride), std::size_t(frame.width) * 4);
  }
  cairo_surface_mark_dirty(s);
  {
    // The pixels are copied before the lock is taken, so a drawing thread waits just for the swap.
    std::lock_guard lock(mutex_);
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = s;
    size_ = {double(frame.width), double(frame.height)};
  }
  redraw();
}

void PictureLayer::flush() {
  {
    std::lock_guard lock(mutex_);
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    size_ = {};
  }
  redraw();
}

bool PictureLayer::hasPicture() const {
  std::lock_guard lock(mutex_);
  return surface_ != nullptr;
}

Size PictureLayer::pictureSize() const {
  std::lock_guard lock(mutex_);
  return size_;
}

Rect PictureLayer::fitted(Size picture, Rect rect) {
  if (picture.width <= 0 || picture.height <= 0 || rect.width <= 0 || rect.height <= 0) return {};
  // The tighter side sets the scale: 1920 × 1080 in a 400 × 400 rectangle gives 400 × 225, placed
  // 87.5 down.
  double k = std::min(rect.width / picture.width, rect.height / picture.height);
  double w = picture.width * k, h = picture.height * k;
  return {rect.x + (rect.width - w) / 2, rect.y + (rect.height - h) / 2, w, h};
}

void PictureLayer::redraw() {
  // The window is told on the main queue, whatever thread the picture came from.
  std::weak_ptr<Layer> weak = weak_from_this();
  auto tell = [weak] {
    if (auto self = weak.lock()) self->setNeedsDisplay();
  };
  if (DispatchQueue::isMainThread()) {
    tell();
  } else {
    DispatchQueue::main().async(tell);
  }
}

void PictureLayer::drawContent(DrawContext& ctx, Rect rect) {
  cairo_surface_t* s = nullptr;
  Size size;
  {
    std::lock_guard lock(mutex_);
    // Taking a reference lets enqueue or flush replace surface_ while this one is still being
    // painted outside the lock. It is given back at the end.
    if (surface_) s = cairo_surface_reference(surface_);
    size = size_;
  }
  if (!s) return;
  Rect r = fitted(size, rect);
  cairo_save(ctx.cr);
  cairo_rectangle(ctx.cr, r.x, r.y, r.width, r.height);
  cairo_clip(ctx.cr);
  cairo_translate(ctx.cr, r.x, r.y);
  cairo_scale(ctx.cr, r.width / size.width, r.height / size.height);
  cairo_set_source_surface(ctx.cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(ctx.cr), CAIRO_FILTER_GOOD);
  cairo_paint(ctx.cr);
  cairo_restore(ctx.cr);
  cairo_surface_destroy(s);
}

}  // namespace tavro::ui
