/*
 * Builds a tappable row card from left to right: symbol, words, stretching gap, chevron. The parts
 * are collected in a list so that an absent symbol or subtitle leaves no empty place, and the
 * finished row becomes the label of one button.
 */
#include "UI/Shell/Kit/ListItem.h"

#include "Platform/UI/Controls/Button.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Image.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Layout/Spacer.h"
#include "Platform/UI/Layout/Stack.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element ListItem::body() const {
  Elements words{Text(title).foregroundColor(Theme::ink())};
  if (subtitle) words.push_back(Text(*subtitle).font(Font::caption()).foregroundColor(Theme::dim()));
  Elements row;
  if (systemImage) {
    // The fixed width lines up the titles of rows whose symbols differ in width.
    row.push_back(Image::system(*systemImage).foregroundColor(Theme::accent()).frame(FixedFrame{.width = 24}));
  }
  row.push_back(VStack(HorizontalAlignment::leading, 2, std::move(words)));
  // Takes up the spare width, which pushes the chevron to the trailing edge.
  row.push_back(Spacer());
  row.push_back(Image::system("chevron.right")
                    .font(Font::footnote().weight(FontWeight::semibold))
                    .foregroundColor(Theme::hint()));
  Element label = HStack(VerticalAlignment::center, 12, std::move(row))
                      .padding(16)
                      .background(Theme::card(), RoundedRectangle(Theme::radius))
                      .overlay(RoundedRectangle(Theme::radius).stroke(Theme::line(), 1));
  return Button(action, label).buttonStyle(PressScale());
}

}  // namespace tavro
