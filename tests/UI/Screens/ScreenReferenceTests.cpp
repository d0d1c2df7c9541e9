/*
 * Checks the picture comparison on small pictures made in memory, where the number of changed
 * pixels is known in advance. A grey picture serves as the reference, and edit functions paint
 * scattered pixels or a rectangle onto a second one. One test walks the limits of the tolerance,
 * the pixel share and the block rule; the other checks the message, the diff picture and unequal
 * sizes.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Storage/Files.h"
#include "ScreenReference.h"

namespace tavro {
namespace {

using test::PictureComparison;

// A 100 × 100 grey picture, changed by `edit` (which gets the pixels as 0xAARRGGBB words).
cairo_surface_t* picture(const std::function<void(std::uint32_t* pixels, int stride)>& edit = {}) {
  // The caller owns the surface and must destroy it.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
  cairo_surface_flush(s);
  auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
  // Turned from bytes into 32-bit words, so that edits can index pixels as y * stride + x.
  const int stride = cairo_image_surface_get_stride(s) / 4;
  for (int i = 0; i < 100 * stride; ++i) data[i] = 0xFF808080u;
  if (edit) edit(data, stride);
  cairo_surface_mark_dirty(s);
  return s;
}

// Sets `count` pixels, spread over the picture, to `value`.
std::function<void(std::uint32_t*, int)> scattered(int count, std::uint32_t value) {
  return [count, value](std::uint32_t* p, int stride) {
    // Steps of 7 rows give up to 100 pixels a row each, so none is painted twice. Six of them fall
    // on rows 0, 7, 14, 21, 28 and 35, too far apart to fill a block.
    for (int i = 0; i < count; ++i) p[(i * 7 % 100) * stride + (i * 13) % 100] = value;
  };
}

// The rectangle must lie within the 100 x 100 picture, as nothing clips it.
std::function<void(std::uint32_t*, int)> block(int x, int y, int w, int h, std::uint32_t value) {
  return [=](std::uint32_t* p, int stride) {
    for (int j = y; j < y + h; ++j) {
      for (int i = x; i < x + w; ++i) p[j * stride + i] = value;
    }
  };
}

TEST(PictureComparison, CountsPixelsPastTheToleranceAndWholeBlocks) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t*, int)> edit;
    long differing;
    long blocks;
    bool matches;
  };
  // Most cases sit on either side of a limit. Grey is 0x80, so 0x90 is 16 off and 0x91 is 17.
  // 0xEE777777 is premultiplied: its colour comes back as 128, leaving alpha, 238 against 255, as
  // the sole difference. The 3 x 5 patch fails by its 15 pixels without holding a block, while the
  // 5 x 4 one holds two, starting at x 50 and 51.
  const std::vector<Case> cases{
      {"the same", {}, 0, 0, true},
      {"16 off on every pixel", block(0, 0, 100, 100, 0xFF909090u), 0, 0, true},
      {"17 off on one channel", scattered(1, 0xFF918080u), 1, 0, true},
      {"alpha 17 off", scattered(1, 0xEE777777u), 1, 0, true},
      {"5 pixels, the most 10 000 may have", scattered(5, 0xFF000000u), 5, 0, true},
      {"6 pixels", scattered(6, 0xFF000000u), 6, 0, false},
      {"a 3 x 5 patch", block(20, 20, 3, 5, 0xFF000000u), 15, 0, false},
      {"a 4 x 4 block", block(50, 60, 4, 4, 0xFF000000u), 16, 1, false},
      {"a 5 x 4 block", block(50, 60, 5, 4, 0xFF000000u), 20, 2, false},
  };
  cairo_surface_t* reference = picture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cairo_surface_t* p = picture(c.edit);
    const PictureComparison r = PictureComparison::of(p, reference);
    EXPECT_EQ(r.differing, c.differing);
    EXPECT_EQ(r.blocks, c.blocks);
    EXPECT_EQ(r.matches(), c.matches) << r.describe();
    cairo_surface_destroy(p);
  }
  cairo_surface_destroy(reference);
}

TEST(PictureComparison, SaysWhatDiffersAndDrawsWhere) {
  cairo_surface_t* reference = picture();
  cairo_surface_t* p = picture(block(50, 60, 4, 4, 0xFF000000u));
  TempFolder folder("picture-diff");
  const std::filesystem::path diff = folder.path() / "screen-diff.png";
  const PictureComparison r = PictureComparison::of(p, reference, diff);
  // 16 / 10000 is 0.160 %, and 0.0005 * 10000 allows 5.
  EXPECT_EQ(r.describe(),
            "16 of 10000 pixels differ (0.160 %, at most 5 may), 1 4 x 4 blocks differ entirely (the "
            "first at 50, 60)");
  cairo_surface_t* drawn = cairo_image_surface_create_from_png(diff.c_str());
  ASSERT_EQ(cairo_surface_status(drawn), CAIRO_STATUS_SUCCESS);
  // The mask drops the top byte, which carries no defined value if the PNG loads as RGB24.
  auto at = [&](int x, int y) {
    return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(drawn) +
                                                  y * cairo_image_surface_get_stride(drawn))[x] &
           0xFFFFFFu;
  };
  EXPECT_EQ(at(51, 61), 0xFF0000u) << "what differs is red";
  // An unchanged grey pixel is faded to 191 + 128 / 4 = 223 in each channel.
  EXPECT_NE(at(10, 10), 0xFF0000u);
  cairo_surface_destroy(drawn);
  cairo_surface_destroy(p);

  // A picture of another size differs whatever it shows.
  cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 99);
  // Nothing was painted on this surface; the sizes are compared before any pixel is read.
  const PictureComparison sized = PictureComparison::of(small, reference);
  EXPECT_FALSE(sized.matches());
  EXPECT_EQ(sized.describe(), "the picture is 100 x 99 pixels, the reference 100 x 100");
  cairo_surface_destroy(small);
  cairo_surface_destroy(reference);
}

}  // namespace
}  // namespace tavro
