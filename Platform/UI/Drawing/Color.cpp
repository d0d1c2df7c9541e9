/*
 * Builds light and dark colour pairs from hex numbers or components, and picks one of the two when
 * a drawing context asks. The named colours are fixed pairs made through the same factories or the
 * constructor.
 */
#include "Platform/UI/Drawing/Color.h"

namespace tavro::ui {

Rgba Rgba::hex(std::uint32_t rgb) {
  // Each byte is shifted down, masked and divided by 255: 0x007AFF gives red 0, green 122 / 255 =
  // 0.478 and blue 1.
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

Color Color::hex(std::uint32_t rgb) {
  return {Rgba::hex(rgb), Rgba::hex(rgb)};
}

Color Color::dynamic(std::uint32_t lightRgb, std::uint32_t darkRgb) {
  return {Rgba::hex(lightRgb), Rgba::hex(darkRgb)};
}

Color Color::rgba(double r, double g, double b, double a) {
  return {Rgba{r, g, b, a}, Rgba{r, g, b, a}};
}

Color Color::clear() {
  return {};
}
Color Color::white() {
  return hex(0xFFFFFF);
}
Color Color::black() {
  return hex(0x000000);
}
Color Color::primary() {
  return dynamic(0x000000, 0xFFFFFF);
}
Color Color::secondary() {
  return Color(Rgba{0.235, 0.235, 0.263, 0.6}, Rgba{0.922, 0.922, 0.961, 0.6});
}
Color Color::accent() {
  return dynamic(0x007AFF, 0x0A84FF);
}
Color Color::separator() {
  return dynamic(0xC6C6C8, 0x38383A);
}

Color Color::opacity(double alpha) const {
  Color c = *this;
  // Alpha is scaled, not replaced: the secondary colour at 0.5 ends at 0.6 * 0.5 = 0.3.
  c.light_.a *= alpha;
  c.dark_.a *= alpha;
  return c;
}

Rgba Color::resolve(Appearance appearance) const {
  return appearance == Appearance::dark ? dark_ : light_;
}

}  // namespace tavro::ui
