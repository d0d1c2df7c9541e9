#pragma once

#include <cairo.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::test {

// A screen's picture against its reference: 8-bit RGBA, a pixel differs when one of its channels
// differs by more than 16; the pictures differ when more than 0.05 % of the pixels do, when some
// 4 × 4 block differs entirely, or when their sizes do.
struct PictureComparison {
  static constexpr int CHANNEL_TOLERANCE = 16;
  static constexpr double PIXEL_SHARE = 0.0005;
  static constexpr int BLOCK = 4;

  int width = 0, height = 0;  // of the picture
  int referenceWidth = 0, referenceHeight = 0;
  long differing = 0;            // pixels
  long blocks = 0;               // 4 × 4 blocks that differ entirely
  int blockX = -1, blockY = -1;  // the first of them (pixels)

  bool sameSize() const { return width == referenceWidth && height == referenceHeight; }
  long total() const { return long(width) * height; }
  bool matches() const { return sameSize() && differing <= PIXEL_SHARE * double(total()) && blocks == 0; }
  std::string describe() const;

  // Compares two image surfaces (ARGB32 or RGB24). With `diff`, writes there a picture of the
  // reference, faded, with every differing pixel in red. A tolerance of 0 counts every change.
  static PictureComparison of(cairo_surface_t* picture, cairo_surface_t* reference,
                              const std::optional<std::filesystem::path>& diff = std::nullopt,
                              int tolerance = CHANNEL_TOLERANCE);
};

// The font files fontconfig offers now, as "SHA-256  path" lines sorted by path (the form
// `sha256sum -c` reads), or an explanation when fontconfig cannot list them.
std::string fontsInUse();

}  // namespace tavro::test
