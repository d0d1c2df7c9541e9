#pragma once

#include <filesystem>

#include <cairo.h>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Layout/Geometry.h"

namespace tavro::ui {

class ViewTree;

// A tree drawn into pixels: a Cairo image surface of size × scale pixels.
class RenderedImage {
 public:
  RenderedImage(Size points, double scale);
  ~RenderedImage();
  RenderedImage(RenderedImage&& other) noexcept;
  RenderedImage& operator=(RenderedImage&& other) noexcept;
  RenderedImage(const RenderedImage&) = delete;
  RenderedImage& operator=(const RenderedImage&) = delete;

  // Draws `tree` as it stands (call update first) in `appearance`.
  static RenderedImage of(ViewTree& tree, Appearance appearance, double scale);
  void draw(ViewTree& tree, Appearance appearance);

  int pixelWidth() const;
  int pixelHeight() const;
  double scale() const { return scale_; }
  cairo_surface_t* surface() const { return surface_; }
  // The colour of the pixel under a point given in points.
  Rgba pixel(Point p) const;
  bool writePng(const std::filesystem::path& path) const;

 private:
  cairo_surface_t* surface_ = nullptr;
  double scale_ = 1;
};

}  // namespace tavro::ui
