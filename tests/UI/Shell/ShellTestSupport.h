#pragma once

#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/ImageAssets.h"

namespace tavro::test {

// Within two steps of 255 per channel: what antialiasing and blending leave of an exact colour.
inline bool near(const ui::Rgba& a, const ui::Rgba& b, double tolerance = 2.5 / 255) {
  return std::fabs(a.r - b.r) <= tolerance && std::fabs(a.g - b.g) <= tolerance && std::fabs(a.b - b.b) <= tolerance;
}

inline std::string describe(const ui::Rgba& c) {
  char out[32];
  std::snprintf(out, sizeof out, "#%02X%02X%02X", int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                int(std::lround(c.b * 255)));
  return out;
}

// `a` over `b` at `alpha`.
inline ui::Rgba blend(const ui::Rgba& a, const ui::Rgba& b, double alpha) {
  return {a.r * alpha + b.r * (1 - alpha), a.g * alpha + b.g * (1 - alpha), a.b * alpha + b.b * (1 - alpha), 1};
}

// Writes an opaque black square asset `name` of `points` × `points` at density 2 into `folder`.
inline void writeSquareAsset(const std::filesystem::path& folder, const std::string& name, int points) {
  std::filesystem::create_directories(folder);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, points * 2, points * 2);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, (folder / (name + "@2x.png")).c_str());
  cairo_surface_destroy(s);
}

}  // namespace tavro::test
