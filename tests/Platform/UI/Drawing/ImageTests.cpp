#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/UI/Drawing/ImageAssets.h"

namespace tavro::ui {
namespace {

// A picture whose every pixel differs from its neighbours (premultiplied noise with a hard-edged
// opaque block), so a filter that samples a hair off shows in the pixels.
cairo_surface_t* noisyPicture(int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0xFF;
  };
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < width; ++x) {
      const bool block = x > width / 4 && x < width / 2 && y > height / 3;
      const std::uint32_t a = block ? 255 : next();
      const std::uint32_t r = next() * a / 255, g = next() * a / 255, b = next() * a / 255;
      row[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Where a picture is drawn: the target's device scale, the user-space place and scale of the
// picture, whether it is a mask for a colour, inside an opacity group, and whether a filtered copy
// can stand in for filtering in place.
struct Placement {
  double deviceScale;
  double x, y, scale;
  bool asMask = false;
  bool inGroup = false;
  bool copyable = true;
  std::uint32_t tint = 0x1E8E2C;
};

std::string describe(const Placement& p) {
  std::ostringstream o;
  o << "device scale " << p.deviceScale << ", at (" << p.x << ", " << p.y << ") scaled " << p.scale
    << (p.asMask ? ", as a mask" : "") << (p.inGroup ? ", in a group" : "");
  return o.str();
}

constexpr int TARGET_W = 720, TARGET_H = 480;

// Draws `paint` into a fresh target over a backdrop, as a view would, and hands back its bytes.
template <class F>
std::vector<unsigned char> drawn(const Placement& p, F&& paint) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, TARGET_W, TARGET_H);
  cairo_surface_set_device_scale(target, p.deviceScale, p.deviceScale);
  cairo_t* cr = cairo_create(target);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.97);
  cairo_paint(cr);
  // A clip that cuts into the picture, as a scroll view's does.
  cairo_rectangle(cr, 1, 1, TARGET_W / p.deviceScale - 2, TARGET_H / p.deviceScale - 9);
  cairo_clip(cr);
  if (p.inGroup) {
    cairo_rectangle(cr, 3.5, 2.25, 90, 70);
    cairo_clip(cr);
    cairo_push_group(cr);
  }
  cairo_save(cr);
  cairo_translate(cr, p.x, p.y);
  cairo_scale(cr, p.scale, p.scale);
  if (p.asMask) {
    cairo_set_source_rgb(cr, (p.tint >> 16 & 0xFF) / 255.0, (p.tint >> 8 & 0xFF) / 255.0, (p.tint & 0xFF) / 255.0);
  }
  paint(cr);
  cairo_restore(cr);
  if (p.inGroup) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, 0.6);
  }
  cairo_destroy(cr);
  cairo_surface_flush(target);
  const unsigned char* data = cairo_image_surface_get_data(target);
  std::vector<unsigned char> bytes(data, data + cairo_image_surface_get_stride(target) * TARGET_H);
  cairo_surface_destroy(target);
  return bytes;
}

// The picture filtered where it lands, as Cairo does it.
std::vector<unsigned char> filteredInPlace(const Placement& p, cairo_surface_t* picture) {
  return drawn(p, [&](cairo_t* cr) {
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(picture);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    if (p.asMask) {
      cairo_mask(cr, pattern);
    } else {
      cairo_set_source(cr, pattern);
      cairo_paint(cr);
    }
    cairo_pattern_destroy(pattern);
  });
}

std::vector<unsigned char> drawnBy(const Placement& p, const LoadedImage& image) {
  return drawn(p, [&](cairo_t* cr) { image.draw(cr, p.asMask); });
}

int differingBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  int n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i] ? 1 : 0;
  return n;
}

class FilteredImage : public ::testing::Test {
 protected:
  // 108 × 72 pixels at density 3: a picture of 36 × 24 points.
  std::shared_ptr<LoadedImage> picture() const { return std::make_shared<LoadedImage>(noisyPicture(108, 72), 3); }
};

// Device-to-picture scales whose step Pixman holds exactly (2/3: a 36 pt icon from a 108 pixel
// file at scale 2; 8/15: the wordmark at 64 pt; 1 and 2 at scale 3 and 1, up and down), at whole
// and fractional places; and scales it does not hold, which are filtered in place every time.
const std::vector<Placement> PLACEMENTS = {
    {2, 10, 6, 1.0 / 3},
    {2, 10.25, 6.75, 1.0 / 3, true},
    {2, 33.3, 17.123, 1.0 / 3},
    {2, 20.5, 11.25, 1.0 / 3, true, true},
    {2, 12.1, 3.9, 4.0 / 15},
    {3, 3.1, 4.7, 1.0 / 3, true},
    {1, 5.5, 2.25, 2.0},
    {2, 7.77, 8.31, 1.0},
    {2, 250.4, 180.2, 0.45678, false, false, false},
    {2, 230.4, 150.7, 0.9, true, false, false},
    {1.5, 300.2, 200.3, 0.3, false, false, false},
};

// Every draw of a placement gives the bytes filtering in place gives: the first (filtered in
// place), the second (which makes the copy) and the third (from the copy).
TEST_F(FilteredImage, ACopyGivesThePixelsOfFilteringInPlace) {
  cairo_surface_t* raw = noisyPicture(108, 72);
  for (const Placement& p : PLACEMENTS) {
    SCOPED_TRACE(describe(p));
    auto image = std::make_shared<LoadedImage>(cairo_surface_reference(raw), 3);
    const std::vector<unsigned char> want = filteredInPlace(p, raw);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(differingBytes(drawnBy(p, *image), want), 0) << "draw " << round + 1;
      // A copy is made at the second sight of a placement, never for one that cannot stand in.
      EXPECT_EQ(image->filteredCopies(), p.copyable && round > 0 ? 1u : 0u) << "draw " << round + 1;
    }
  }
  cairo_surface_destroy(raw);
}

// One picture at two placements that differ in one thing only, drawn in turns: a copy kept for
// the one must never be taken for the other.
TEST_F(FilteredImage, ACopyServesOnlyItsOwnPlacement) {
  const Placement base{2, 10.25, 6.5, 1.0 / 3};
  auto with = [&](auto change) {
    Placement p = base;
    change(p);
    return p;
  };
  const std::vector<std::pair<std::string, Placement>> others = {
      {"another scale", with([](Placement& p) { p.scale = 4.0 / 15; })},
      {"another fraction across", with([](Placement& p) { p.x += 0.25; })},
      {"another fraction down", with([](Placement& p) { p.y += 0.25; })},
      {"another device scale", with([](Placement& p) { p.deviceScale = 1; })},
      {"a whole pixel further", with([](Placement& p) { p.x += 0.5; })},
      {"another tint", with([](Placement& p) {
         p.asMask = true;
         p.tint = 0xD24E00;
       })},
  };
  cairo_surface_t* raw = noisyPicture(108, 72);
  for (const auto& [what, other] : others) {
    SCOPED_TRACE(what);
    auto image = std::make_shared<LoadedImage>(cairo_surface_reference(raw), 3);
    Placement first = base;
    if (other.asMask) first.asMask = true;
    const std::vector<unsigned char> wantFirst = filteredInPlace(first, raw);
    const std::vector<unsigned char> wantOther = filteredInPlace(other, raw);
    ASSERT_NE(differingBytes(wantFirst, wantOther), 0);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(differingBytes(drawnBy(first, *image), wantFirst), 0) << "round " << round + 1;
      EXPECT_EQ(differingBytes(drawnBy(other, *image), wantOther), 0) << "round " << round + 1;
    }
    EXPECT_GE(image->filteredCopies(), 1u);
  }
  cairo_surface_destroy(raw);
}

// A target that records drawing (to be played back at another size) is given the picture itself,
// never pixels filtered for the size it was recorded at.
TEST_F(FilteredImage, ARecordingTargetKeepsThePictureItself) {
  cairo_surface_t* raw = noisyPicture(108, 72);
  auto image = std::make_shared<LoadedImage>(cairo_surface_reference(raw), 3);
  auto played = [&](auto paint) {
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
    for (int round = 0; round < 3; ++round) {
      cairo_t* cr = cairo_create(recording);
      cairo_translate(cr, 10.25, 6.5);
      cairo_scale(cr, 2.0 / 3, 2.0 / 3);
      paint(cr);
      cairo_destroy(cr);
    }
    // Played back three times larger.
    std::vector<unsigned char> bytes = drawn({1, 0, 0, 3}, [&](cairo_t* cr) {
      cairo_set_source_surface(cr, recording, 0, 0);
      cairo_paint(cr);
    });
    cairo_surface_destroy(recording);
    return bytes;
  };
  const std::vector<unsigned char> want = played([&](cairo_t* cr) {
    cairo_set_source_surface(cr, raw, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
  });
  EXPECT_EQ(differingBytes(played([&](cairo_t* cr) { image->draw(cr, false); }), want), 0);
  EXPECT_EQ(image->filteredCopies(), 0u);
  cairo_surface_destroy(raw);
}

// A picture on its way somewhere (a new place every frame) keeps no copies beyond a few.
TEST_F(FilteredImage, APictureOnTheMoveKeepsAFewCopiesAtMost) {
  auto image = picture();
  for (int frame = 0; frame < 40; ++frame) {
    Placement p{2, 10 + frame * 0.37, 6, 1.0 / 3};
    drawnBy(p, *image);
    drawnBy(p, *image);
  }
  EXPECT_GE(image->filteredCopies(), 1u);
  EXPECT_LE(image->filteredCopies(), 4u);
}

}  // namespace
}  // namespace tavro::ui
