/*
 * Lays a capsule over the bottom of the content whenever the bound text holds a value, and slides
 * and fades it in and out as that value comes and goes.
 */
#include "UI/Shell/Kit/TavroToast.h"

#include "Platform/UI/Animation/Animation.h"
#include "Platform/UI/Animation/Transition.h"
#include "Platform/UI/Controls/Text.h"
#include "Platform/UI/Drawing/Shape.h"
#include "Platform/UI/Tree/If.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element TavroToastModifier::body() const {
  const std::optional<std::string> now = text.get();
  Element toast = IfLet(now, [](const std::string& t) {
    // The padding before the background gives the capsule its inner margin; the padding after it
    // keeps the capsule off the sides and the bottom edge.
    return Text(t)
        .font(Font::callout())
        .foregroundColor(Theme::ink())
        .multilineTextAlignment(TextAlignment::center)
        .padding(Edges::horizontal, 16)
        .padding(Edges::vertical, 12)
        .background(Theme::cardHi(), Capsule())
        .padding(Edges::horizontal, 20)
        .padding(Edges::bottom, 24)
        .transition(Transition::move(Edge::bottom).combined(Transition::opacity()));
  });
  // The spring is bound to the optional itself, so it covers a toast appearing and one going away.
  return content.overlay(toast, Alignment::bottom).animation(Animation::spring(0.3, 0, 0), now);
}

Element tavroToast(Element content, Binding<std::optional<std::string>> text) {
  return TavroToastModifier(std::move(content), std::move(text));
}

}  // namespace tavro
