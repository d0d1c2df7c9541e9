/*
 * Checks the theme's colours against a table of expected 24-bit values, one light and one dark for
 * each entry. The first test walks the table through stored accessors; the second pins relations
 * between colours and how the hex conversion treats its top byte. Colours are resolved directly,
 * without a view or host.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UI/Shell/Kit/Theme.h"

namespace tavro {
namespace {

using ui::Appearance;
using ui::Color;
using ui::Rgba;

struct Probe {
  const char* name;
  // The accessor and not its colour, so the test can call it again and compare the addresses
  // returned.
  const Color& (*member)();
  std::uint32_t light;
  std::uint32_t dark;
};

// The whole palette, as the screens expect it in both appearances.
const std::vector<Probe>& palette() {
  static const std::vector<Probe> probes{
      {"bg", Theme::bg, 0xF6F6F8, 0x000000},
      {"ink", Theme::ink, 0x16161A, 0xF0F0F0},
      {"dim", Theme::dim, 0x5E5E66, 0x949494},
      {"accent", Theme::accent, 0xD24E00, 0xFC6200},
      {"onAccent", Theme::onAccent, 0xFFFFFF, 0x1A1500},
      {"good", Theme::good, 0x1E8E2C, 0x29AA36},
      {"warn", Theme::warn, 0xB77F00, 0xFFB300},
      {"bad", Theme::bad, 0xD93A3A, 0xFF6B6B},
      {"charge", Theme::charge, 0x1F7AE0, 0x4DA3FF},
      {"card", Theme::card, 0xFFFFFF, 0x121212},
      {"cardHi", Theme::cardHi, 0xEDEDF0, 0x1C1C1C},
      {"line", Theme::line, 0xE2E2E6, 0x262626},
      {"muted", Theme::muted, 0xB8B8BE, 0x4E4E4E},
      {"edge", Theme::edge, 0xD6D6DB, 0x2E2E2E},
      {"hint", Theme::hint, 0x9A9AA2, 0x5E5E5E},
  };
  return probes;
}

TEST(Theme, EveryColourResolvesToItsPairAndAnUnchosenAppearanceIsLight) {
  for (const Probe& p : palette()) {
    SCOPED_TRACE(p.name);
    const Color& c = p.member();
    EXPECT_EQ(c.resolve(Appearance::light), Rgba::hex(p.light));
    EXPECT_EQ(c.resolve(Appearance::dark), Rgba::hex(p.dark));
    EXPECT_EQ(c.resolve(Appearance::unspecified), Rgba::hex(p.light));
    // Compared with a literal, because both sides of the checks above could share a wrong alpha
    // from hex().
    EXPECT_EQ(c.resolve(Appearance::dark).a, 1.0);
    // Made once and shared: every read is the same object.
    EXPECT_EQ(&p.member(), &c);
  }
  EXPECT_EQ(Theme::radius, 16.0);
}

TEST(Theme, TextOnTheAccentTurnsDarkInTheDarkAndTheDarkBackdropIsBelowItsCards) {
  EXPECT_EQ(Theme::onAccent().resolve(Appearance::light), Rgba::hex(0xFFFFFF));
  EXPECT_EQ(Theme::onAccent().resolve(Appearance::dark), Rgba::hex(0x1A1500));
  const Rgba bg = Theme::bg().resolve(Appearance::dark);
  const Rgba card = Theme::card().resolve(Appearance::dark);
  // The channel sum serves as brightness: 0x000000 gives 0 and 0x121212 gives 3 × 18/255, about
  // 0.21.
  EXPECT_LT(bg.r + bg.g + bg.b, card.r + card.g + card.b);
  // The conversion keeps only the low 24 bits.
  EXPECT_EQ(Rgba::hex(0xFF000000), Rgba::hex(0x000000));
  // Here the top byte 0x12 is dropped, not taken as alpha.
  EXPECT_EQ(Rgba::hex(0x12FFFFFF), Rgba::hex(0xFFFFFF));
}

}  // namespace
}  // namespace tavro
