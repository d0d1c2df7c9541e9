/*
 * Draws a start and stop tile from the flags its caller sets. body() picks one icon, puts the
 * caption beneath it and takes its colours from the small functions above it, which depend only on
 * those flags and the theme. Being active decides the fill, border and caption, while being busy
 * changes the icon alone, so the two can be combined. A tap just runs the action; the tile changes
 * none of its flags itself.
 */
#include "UI/Shell/Kit/ActionTile.h"

#include "Platform/Strings/S.h"
#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Controls/ProgressView.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Color ActionTile::contentColor() const {
  // Active is tested before enabled because the accent fill stays on a disabled active tile, and
  // its content must still suit that fill.
  if (active) return Theme::onAccent();
  return enabled ? Theme::ink() : Theme::muted();
}

Color ActionTile::fill() const {
  return active ? Theme::accent() : Theme::card();
}

Color ActionTile::border() const {
  return active ? Color::clear() : Theme::line();
}

Color ActionTile::spinnerTint() const {
  // An accent spinner would vanish on the accent fill of an active tile.
  return active ? Theme::onAccent() : Theme::accent();
}

std::string ActionTile::caption() const {
  return active ? S::t("stop") : label;
}

Element ActionTile::body() const {
  Element icon;
  // Busy comes first, so the spinner replaces the stop sign as well as the tile's own icon.
  if (busy) {
    icon = ProgressView().tint(spinnerTint());
  } else if (active) {
    icon = Image::system("stop.fill").font(Font::title2());
  } else if (symbol) {
    icon = Image::system(systemImage).font(Font::title2());
  } else {
    // Template rendering lets the asset take the tile's content colour. Only this kind of icon is
    // also faded, to 0.35, when the tile is disabled.
    icon =
        Image(systemImage).renderingMode(RenderingMode::asTemplate).resizable().scaledToFit().opacity(assetOpacity());
  }
  Element face = VStack(HorizontalAlignment::center, 8,
                        {ZStack(Alignment::center, {icon}).frame(FixedFrame{.height = 36}),
                         Text(caption())
                             .font(Font::caption().weight(FontWeight::medium))
                             .lineLimit(2)
                             .multilineTextAlignment(TextAlignment::center)
                             .minimumScaleFactor(0.8)})
                     .foregroundColor(contentColor())
                     // No least width of its own: tiles side by side share their row equally,
                     // whatever icon each shows.
                     .frame(FlexFrame{.minWidth = 0, .maxWidth = infinity, .minHeight = 86})
                     .background(fill(), RoundedRectangle(Theme::radius))
                     .overlay(RoundedRectangle(Theme::radius).stroke(border(), 1))
                     .animation(Animation::spring(0.25, 0), active);
  return Button(action, face).buttonStyle(PressScale()).disabled(!enabled);
}

}  // namespace tavro
