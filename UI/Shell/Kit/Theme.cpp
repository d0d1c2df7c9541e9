/*
 * Defines the palette through a macro that writes one accessor for each colour, each returning a
 * reference to an object that stays valid until the program ends.
 */
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

ui::Color Theme::dyn(std::uint32_t light, std::uint32_t dark) {
  return ui::Color::dynamic(light, dark);
}

// Each colour is made once, on first use; function-local statics make that safe against
// concurrent first reads.
#define TAVRO_THEME_COLOR(name, light, dark)     \
  const ui::Color& Theme::name() {               \
    static const ui::Color c = dyn(light, dark); \
    return c;                                    \
  }

// The first value is for the light appearance and the second for the dark one. Each name must also
// be declared in the class, because the macro defines a static member of Theme; a new colour
// therefore needs a line in both places.
TAVRO_THEME_COLOR(bg, 0xF6F6F8, 0x000000)
TAVRO_THEME_COLOR(ink, 0x16161A, 0xF0F0F0)
TAVRO_THEME_COLOR(dim, 0x5E5E66, 0x949494)
TAVRO_THEME_COLOR(accent, 0xD24E00, 0xFC6200)
TAVRO_THEME_COLOR(onAccent, 0xFFFFFF, 0x1A1500)
TAVRO_THEME_COLOR(good, 0x1E8E2C, 0x29AA36)
TAVRO_THEME_COLOR(warn, 0xB77F00, 0xFFB300)
TAVRO_THEME_COLOR(bad, 0xD93A3A, 0xFF6B6B)
TAVRO_THEME_COLOR(charge, 0x1F7AE0, 0x4DA3FF)
TAVRO_THEME_COLOR(card, 0xFFFFFF, 0x121212)
TAVRO_THEME_COLOR(cardHi, 0xEDEDF0, 0x1C1C1C)
TAVRO_THEME_COLOR(line, 0xE2E2E6, 0x262626)
TAVRO_THEME_COLOR(muted, 0xB8B8BE, 0x4E4E4E)
TAVRO_THEME_COLOR(edge, 0xD6D6DB, 0x2E2E2E)
TAVRO_THEME_COLOR(hint, 0x9A9AA2, 0x5E5E5E)

#undef TAVRO_THEME_COLOR

}  // namespace tavro
