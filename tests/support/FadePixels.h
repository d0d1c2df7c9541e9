#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/UI/Drawing/Color.h"
#include "Platform/UI/Drawing/RenderedImage.h"
#include "Platform/UI/Layout/Geometry.h"

namespace tavro::test {

// Where `c` lies on the way from `from` to `to` (0 at `from`, 1 at `to`), read on the channel in
// which the two ends differ most.
inline double wayAlong(const ui::Rgba& from, const ui::Rgba& to, const ui::Rgba& c) {
  const double d[] = {to.r - from.r, to.g - from.g, to.b - from.b};
  const double v[] = {c.r - from.r, c.g - from.g, c.b - from.b};
  int k = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::fabs(d[i]) > std::fabs(d[k])) k = i;
  }
  return d[k] == 0 ? 0 : v[k] / d[k];
}

inline double distance(const ui::Rgba& a, const ui::Rgba& b) {
  return std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
}

// A point inside `area` (points) where `with` shows an opaque colour far from `backdrop` and
// `without` shows the backdrop, each the same over the 3 × 3 pixels around it (so no edge or
// antialiasing is read); the one of the strongest colour. None when there is none.
inline std::optional<ui::Point> onlyIn(const ui::RenderedImage& with, const ui::RenderedImage& without,
                                       const ui::Rgba& backdrop, ui::Rect area) {
  const double scale = with.scale();
  auto at = [scale](const ui::RenderedImage& image, int x, int y) {
    return image.pixel({(x + 0.5) / scale, (y + 0.5) / scale});
  };
  const int x0 = std::max(1, int(std::ceil(area.x * scale)));
  const int y0 = std::max(1, int(std::ceil(area.y * scale)));
  const int x1 = std::min(with.pixelWidth() - 1, int(std::floor(area.maxX() * scale))) - 1;
  const int y1 = std::min(with.pixelHeight() - 1, int(std::floor(area.maxY() * scale))) - 1;
  std::optional<ui::Point> best;
  double strongest = 0.2;  // a weaker colour would be read too coarsely in 8 bits
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const ui::Rgba c = at(with, x, y);
      const double strength = distance(c, backdrop);
      if (strength <= strongest || c.a < 1) continue;
      bool even = true;
      for (int dy = -1; dy <= 1 && even; ++dy) {
        for (int dx = -1; dx <= 1 && even; ++dx) {
          even = distance(at(with, x + dx, y + dy), c) < 1.5 / 255 &&
                 distance(at(without, x + dx, y + dy), backdrop) < 1.5 / 255;
        }
      }
      if (!even) continue;
      strongest = strength;
      best = ui::Point{(x + 0.5) / scale, (y + 0.5) / scale};
    }
  }
  return best;
}

}  // namespace tavro::test
