/*
 * Draws a view tree into an image surface it owns, whose pixels can then be read one by one or
 * written as a PNG. Drawing is in points, and the scale turns points into pixels both when the
 * surface is made and when pixel looks one up.
 */
#include "Platform/UI/Drawing/RenderedImage.h"

#include <cmath>
#include <utility>

#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

RenderedImage::RenderedImage(Size points, double scale) : scale_(scale) {
  // Rounded to the nearest pixel, and at least one, so an empty size still gives a surface.
  int w = std::max(1, int(std::lround(points.width * scale)));
  int h = std::max(1, int(std::lround(points.height * scale)));
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_set_device_scale(surface_, scale, scale);
}

RenderedImage::~RenderedImage() {
  if (surface_) cairo_surface_destroy(surface_);
}

RenderedImage::RenderedImage(RenderedImage&& o) noexcept
    : surface_(std::exchange(o.surface_, nullptr)), scale_(o.scale_) {}

RenderedImage& RenderedImage::operator=(RenderedImage&& o) noexcept {
  // Without this test a self-move would destroy the surface and then keep its pointer.
  if (this != &o) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = std::exchange(o.surface_, nullptr);
    scale_ = o.scale_;
  }
  return *this;
}

RenderedImage RenderedImage::of(ViewTree& tree, Appearance appearance, double scale) {
  RenderedImage image(tree.size(), scale);
  image.draw(tree, appearance);
  return image;
}

void RenderedImage::draw(ViewTree& tree, Appearance appearance) {
  cairo_t* cr = cairo_create(surface_);
  tree.draw(cr, appearance);
  cairo_destroy(cr);
  // Cairo must finish pending drawing before pixel reads the memory directly.
  cairo_surface_flush(surface_);
}

int RenderedImage::pixelWidth() const {
  return cairo_image_surface_get_width(surface_);
}
int RenderedImage::pixelHeight() const {
  return cairo_image_surface_get_height(surface_);
}

Rgba RenderedImage::pixel(Point p) const {
  // At scale 2 the point (3.4, 1) falls in pixel (6, 2). Points outside the image read as
  // transparent.
  int x = int(std::floor(p.x * scale_));
  int y = int(std::floor(p.y * scale_));
  if (x < 0 || y < 0 || x >= pixelWidth() || y >= pixelHeight()) return {0, 0, 0, 0};
  const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
  std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
  double a = ((v >> 24) & 0xFF) / 255.0;
  if (a == 0) return {0, 0, 0, 0};
  // Cairo keeps premultiplied components.
  return {((v >> 16) & 0xFF) / 255.0 / a, ((v >> 8) & 0xFF) / 255.0 / a, (v & 0xFF) / 255.0 / a, a};
}

bool RenderedImage::writePng(const std::filesystem::path& path) const {
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace tavro::ui
