#pragma once

#include <cstdint>

namespace tavro::ui {

// The window's light or dark look. An appearance nobody chose counts as light.
enum class Appearance { unspecified, light, dark };

// A concrete colour, components from 0 to 1, not premultiplied.
struct Rgba {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;

  // 0xRRGGBB; the top byte is ignored and alpha is opaque.
  static Rgba hex(std::uint32_t rgb);
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A colour as views hold it: a pair for the light and the dark appearance, resolved only when
// something is drawn, so switching the appearance repaints every view without rebuilding it.
class Color {
 public:
  constexpr Color() = default;
  constexpr Color(Rgba light, Rgba dark) : light_(light), dark_(dark) {}

  static Color hex(std::uint32_t rgb);
  static Color dynamic(std::uint32_t lightRgb, std::uint32_t darkRgb);
  static Color rgba(double r, double g, double b, double a = 1);

  static Color clear();
  static Color white();
  static Color black();
  // The platform's default text colour and tint, for views that name no colour of their own.
  static Color primary();
  static Color secondary();
  static Color accent();
  // Hairlines between rows and dividers.
  static Color separator();

  // The same colour with its alpha multiplied by `alpha`.
  Color opacity(double alpha) const;
  Rgba resolve(Appearance appearance) const;
  bool isClear() const { return light_.a == 0 && dark_.a == 0; }

  friend bool operator==(const Color&, const Color&) = default;

 private:
  Rgba light_{0, 0, 0, 0};
  Rgba dark_{0, 0, 0, 0};
};

}  // namespace tavro::ui
