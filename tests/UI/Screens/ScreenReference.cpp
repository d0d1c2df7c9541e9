/*
 * Decides how far two cairo pictures differ and identifies the fonts they were drawn with. The
 * comparison reads both surfaces pixel by pixel, counts the differing ones into a table of running
 * sums, then scans that table for blocks that differ entirely. Its result holds plain numbers,
 * which describe() later turns into a message, so nothing refers to the surfaces once it returns.
 * The font listing stands apart: it asks fontconfig for its files and hashes their contents.
 */
#include "ScreenReference.h"

#include <fontconfig/fontconfig.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

namespace tavro::test {

namespace {

// Straight channels from 0 to 255. The defaults stand for a fully transparent pixel, whatever
// colour bits its word held.
struct Pixel {
  int r = 0, g = 0, b = 0, a = 0;
};

// One pixel of an image surface, unpremultiplied.
Pixel pixelAt(cairo_surface_t* s, int x, int y) {
  // The stride counts bytes, so the row is found on the byte pointer before the cast to 32-bit
  // words.
  const unsigned char* row = cairo_image_surface_get_data(s) + std::ptrdiff_t(y) * cairo_image_surface_get_stride(s);
  const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
  // RGB24 leaves the top byte undefined, so it must not be read as alpha.
  const bool opaque = cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24;
  Pixel p{int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF), opaque ? 255 : int((v >> 24) & 0xFF)};
  if (p.a == 0) return {};
  // Cairo stores colour multiplied by alpha. Adding half of alpha rounds the division: 0x77 at
  // alpha 0xEE gives (119 * 255 + 119) / 238 = 128. The cap holds a channel larger than its alpha
  // within 255.
  if (p.a < 255) {
    p.r = std::min(255, (p.r * 255 + p.a / 2) / p.a);
    p.g = std::min(255, (p.g * 255 + p.a / 2) / p.a);
    p.b = std::min(255, (p.b * 255 + p.a / 2) / p.a);
  }
  return p;
}

// A difference equal to `t` still passes, so 0 lets through identical pixels alone.
bool differs(const Pixel& a, const Pixel& b, int t) {
  return std::abs(a.r - b.r) > t || std::abs(a.g - b.g) > t || std::abs(a.b - b.b) > t || std::abs(a.a - b.a) > t;
}

// A file that cannot be opened yields a word in place of the hash, so the font list still gets a
// line for it.
std::string sha256Of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "unreadable";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    // The last read usually falls short and ends the loop; gcount() keeps stale bytes of the
    // buffer out of the hash.
    EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(in.gcount()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string PictureComparison::describe() const {
  if (!sameSize()) {
    return "the picture is " + std::to_string(width) + " x " + std::to_string(height) + " pixels, the reference " +
           std::to_string(referenceWidth) + " x " + std::to_string(referenceHeight);
  }
  char share[32];
  // The floor of 1 avoids a division by zero for an empty picture.
  std::snprintf(share, sizeof share, "%.3f", 100.0 * double(differing) / double(std::max(1L, total())));
  // The allowance is cut to whole pixels: 390 x 640 gives 124.8, shown as 124, which is also the
  // highest count matches() accepts.
  std::string out = std::to_string(differing) + " of " + std::to_string(total()) + " pixels differ (" + share +
                    " %, at most " + std::to_string(long(PIXEL_SHARE * double(total()))) + " may)";
  out += ", " + std::to_string(blocks) + " 4 x 4 blocks differ entirely";
  if (blocks > 0) out += " (the first at " + std::to_string(blockX) + ", " + std::to_string(blockY) + ")";
  return out;
}

PictureComparison PictureComparison::of(cairo_surface_t* picture, cairo_surface_t* reference,
                                        const std::optional<std::filesystem::path>& diff, int tolerance) {
  PictureComparison c;
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(picture);
  cairo_surface_flush(reference);
  c.width = cairo_image_surface_get_width(picture);
  c.height = cairo_image_surface_get_height(picture);
  c.referenceWidth = cairo_image_surface_get_width(reference);
  c.referenceHeight = cairo_image_surface_get_height(reference);
  // With unequal sizes the counts stay 0 and no diff is written; matches() fails on the size
  // alone.
  if (!c.sameSize()) return c;
  const int w = c.width, h = c.height;
  // Differing pixels counted over every rectangle from the origin, so each 4 × 4 block is four
  // look-ups.
  std::vector<int> sums(std::size_t(w + 1) * std::size_t(h + 1), 0);
  // sum(x, y) covers the columns left of x and the rows above y. Row 0 and column 0 stay zero,
  // which spares the recurrence below any edge case.
  auto sum = [&](int x, int y) -> int& { return sums[std::size_t(y) * std::size_t(w + 1) + std::size_t(x)]; };
  cairo_surface_t* out = diff ? cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h) : nullptr;
  unsigned char* outData = out ? cairo_image_surface_get_data(out) : nullptr;
  const int outStride = out ? cairo_image_surface_get_stride(out) : 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Pixel ref = pixelAt(reference, x, y);
      const bool d = differs(pixelAt(picture, x, y), ref, tolerance);
      c.differing += d;
      // Left plus above counts their overlap twice, hence the subtraction.
      sum(x + 1, y + 1) = sum(x, y + 1) + sum(x + 1, y) - sum(x, y) + int(d);
      if (outData) {
        // The reference faded to a quarter of its contrast over white, what differs in red.
        auto fade = [](int v) { return 191 + v / 4; };
        // Faded channels run from 191 to 254, so an unchanged pixel cannot come out pure red. Both
        // colours are opaque and need no premultiplying.
        const std::uint32_t v = d ? 0xFFFF0000u
                                  : (0xFFu << 24) | (std::uint32_t(fade(ref.r)) << 16) |
                                        (std::uint32_t(fade(ref.g)) << 8) | std::uint32_t(fade(ref.b));
        reinterpret_cast<std::uint32_t*>(outData + std::ptrdiff_t(y) * outStride)[x] = v;
      }
    }
  }
  // Blocks start at every pixel, not on a grid of 4, so they overlap and a 5 x 4 patch counts as
  // two. A picture under 4 pixels wide or high has none.
  for (int y = 0; y + BLOCK <= h; ++y) {
    for (int x = 0; x + BLOCK <= w; ++x) {
      if (sum(x + BLOCK, y + BLOCK) - sum(x, y + BLOCK) - sum(x + BLOCK, y) + sum(x, y) < BLOCK * BLOCK) continue;
      if (c.blocks++ == 0) {
        c.blockX = x;
        c.blockY = y;
      }
    }
  }
  if (out) {
    // Cairo must be told that the pixels were written behind its back before it encodes them.
    cairo_surface_mark_dirty(out);
    std::filesystem::create_directories(diff->parent_path());
    cairo_surface_write_to_png(out, diff->c_str());
    cairo_surface_destroy(out);
  }
  return c;
}

std::string fontsInUse() {
  FcConfig* config = FcConfigGetCurrent();
  // An empty pattern matches every font.
  FcPattern* all = FcPatternCreate();
  FcObjectSet* fields = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = config ? FcFontList(config, all, fields) : nullptr;
  FcObjectSetDestroy(fields);
  FcPatternDestroy(all);
  if (!fonts) return "fontconfig lists no fonts";
  // The set gives a fixed order and lists a path once, so the text does not depend on fontconfig's
  // own order.
  std::set<std::string> files;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    // The string belongs to the pattern, so it is copied into the set before the font set is
    // destroyed.
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
      files.insert(reinterpret_cast<const char*>(file));
    }
  }
  FcFontSetDestroy(fonts);
  std::string out;
  for (const std::string& file : files) out += sha256Of(file) + "  " + file + "\n";
  return out;
}

}  // namespace tavro::test
