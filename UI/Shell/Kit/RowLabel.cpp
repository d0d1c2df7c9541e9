/*
 * Lays out the face of a navigation row as a card: symbol slot, words, gap and chevron. Optional
 * parts are added only when they hold a value, and an empty string counts as one.
 */
#include "UI/Shell/Kit/RowLabel.h"

#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element RowLabel::body() const {
  Elements row;
  if (symbol) {
    // An empty name keeps the slot and shows no picture.
    Element picture = symbol->empty() ? Element() : Image::system(*symbol).foregroundColor(Theme::accent());
    // The slot is 24 wide with or without a picture, so the titles of such rows line up.
    row.push_back(picture.frame(FixedFrame{.width = 24}));
  }
  Elements words{Text(title).foregroundColor(Theme::ink())};
  if (subtitle) words.push_back(Text(*subtitle).font(Font::caption()).foregroundColor(Theme::dim()));
  row.push_back(VStack(HorizontalAlignment::leading, 2, std::move(words)));
  // The gap may shrink to nothing, which leaves a long title more room before the chevron.
  row.push_back(Spacer(0));
  row.push_back(Image::system("chevron.right")
                    .font(Font::footnote().weight(FontWeight::semibold))
                    .foregroundColor(Theme::hint()));
  return HStack(VerticalAlignment::center, 12, std::move(row))
      .padding(16)
      .background(Theme::card(), RoundedRectangle(Theme::radius))
      .overlay(RoundedRectangle(Theme::radius).stroke(Theme::line(), 1));
}

}  // namespace tavro
