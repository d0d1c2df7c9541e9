/*
 * Shows a title, the current percentage and a slider that writes to the caller's binding. The
 * label and the commit both go through whole(), so the number shown and the number reported are
 * cut in the same way.
 */
#include "UI/Shell/Kit/PercentSlider.h"

#include <cmath>
#include <limits>

#include "Platform/Strings/S.h"
#include "Platform/UI/Controls/Slider.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

std::int64_t PercentSlider::whole(double value) {
  // Catches the infinities as well as NaN, so an infinite value gives 0 and is not clamped to an
  // end of the range.
  if (!std::isfinite(value)) return 0;
  // 2^63 is the first double a signed 64-bit integer cannot hold; converting it would be undefined.
  constexpr double TWO_63 = 9223372036854775808.0;
  if (value >= TWO_63) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself fits in the type and converts exactly.
  if (value < -TWO_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

std::string PercentSlider::percentText(std::int64_t whole) {
  return S::format(S::tr("percent_value", "%lld%%"), {whole});
}

Element PercentSlider::body() const {
  const std::int64_t now = whole(value.get());
  return VStack(HorizontalAlignment::leading, 6,
                {HStack({Text(title).foregroundColor(Theme::ink()), Spacer(),
                         Text(percentText(now))
                             .font(Font::callout().monospacedDigit().weight(FontWeight::semibold))
                             .foregroundColor(Theme::dim())}),
                 Slider(value, 0, 100, 1,
                        [value = value, commit = onCommit](bool editing) {
                          // Acts only when editing ends, and reads the binding then, so it reports
                          // the final value. An empty onCommit is skipped.
                          if (!editing && commit) commit(whole(value.get()));
                        })
                     .tint(Theme::accent())
                     .disabled(!enabled)})
      .padding(Edges::vertical, 6);
}

}  // namespace tavro
