#pragma once

namespace tavro::ui {

enum class HorizontalAlignment { leading, center, trailing };

// The baseline cases align the first line of text in each child; a child without text counts its
// bottom edge as its baseline.
enum class VerticalAlignment { top, center, bottom, firstTextBaseline };

// Where a child sits inside a larger space, in both directions.
struct Alignment {
  HorizontalAlignment horizontal = HorizontalAlignment::center;
  VerticalAlignment vertical = VerticalAlignment::center;

  static const Alignment center;
  static const Alignment leading;
  static const Alignment trailing;
  static const Alignment top;
  static const Alignment bottom;
  static const Alignment topLeading;
  static const Alignment topTrailing;
  static const Alignment bottomLeading;
  static const Alignment bottomTrailing;

  friend bool operator==(const Alignment&, const Alignment&) = default;
};

inline constexpr Alignment Alignment::center{HorizontalAlignment::center, VerticalAlignment::center};
inline constexpr Alignment Alignment::leading{HorizontalAlignment::leading, VerticalAlignment::center};
inline constexpr Alignment Alignment::trailing{HorizontalAlignment::trailing, VerticalAlignment::center};
inline constexpr Alignment Alignment::top{HorizontalAlignment::center, VerticalAlignment::top};
inline constexpr Alignment Alignment::bottom{HorizontalAlignment::center, VerticalAlignment::bottom};
inline constexpr Alignment Alignment::topLeading{HorizontalAlignment::leading, VerticalAlignment::top};
inline constexpr Alignment Alignment::topTrailing{HorizontalAlignment::trailing, VerticalAlignment::top};
inline constexpr Alignment Alignment::bottomLeading{HorizontalAlignment::leading, VerticalAlignment::bottom};
inline constexpr Alignment Alignment::bottomTrailing{HorizontalAlignment::trailing, VerticalAlignment::bottom};

// How the lines of a wrapped text line up with each other.
enum class TextAlignment { leading, center, trailing };

// Where a text that does not fit is cut (an ellipsis stands for what is left out).
enum class TruncationMode { tail, middle, head };

// Offset of a child of length `inner` inside `outer` for an alignment.
inline double alignOffset(HorizontalAlignment a, double outer, double inner) {
  switch (a) {
    case HorizontalAlignment::leading: return 0;
    case HorizontalAlignment::center: return (outer - inner) / 2;
    case HorizontalAlignment::trailing: return outer - inner;
  }
  return 0;
}

// The same downwards. The baseline cases give 0: where a baseline sits is the caller's to work out.
inline double alignOffset(VerticalAlignment a, double outer, double inner) {
  switch (a) {
    case VerticalAlignment::top:
    case VerticalAlignment::firstTextBaseline: return 0;
    case VerticalAlignment::center: return (outer - inner) / 2;
    case VerticalAlignment::bottom: return outer - inner;
  }
  return 0;
}

}  // namespace tavro::ui
