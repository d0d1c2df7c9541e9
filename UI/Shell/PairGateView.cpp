/*
 * Turns the current phase of the link into a screen. body reads the phase, has texts map it to a
 * title, a message, a button label and a waiting flag, and then builds a column from them: rings,
 * texts, optional steps and buttons. The waiting flag decides whether the rings are visible, while
 * the phase kind decides which optional blocks are added. Two state flags belong to the view:
 * pulse moves the rings, and showPair opens the glasses picker.
 */
#include "UI/Shell/PairGateView.h"

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Kit/PairSheet.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;
using Kind = Companion::Phase::Kind;

PairGateView::Texts PairGateView::texts(const Companion::Phase& phase) {
  const std::string other = S::t("gate_other_glasses");
  switch (phase.kind) {
    case Kind::searching: {
      // The session says exactly this text whenever it waits for glasses already pinned.
      const bool pinnedWait = phase.text == S::t("looking_for_glasses");
      // Only that one text is replaced, by a longer message; any other searching text is shown as
      // the session gave it.
      return {S::t("gate_title_searching"),
              pinnedWait ? S::t("paired_they_will_connect_on_their_own_when_t") : phase.text, other, true};
    }
    // Title and message are empty here, but the label is still filled in because body adds the
    // main button in every phase.
    case Kind::connected: return {"", "", other, false};
    case Kind::notPaired: return {S::t("gate_title_pair"), S::t("gate_body_pair"), S::t("gate_pair_button"), false};
    case Kind::awaitingApproval: return {S::t("gate_title_approve"), S::t("waiting_for_approval"), other, true};
  }
  // Reached only by a value outside the cases above. With no default in the switch, a compiler can
  // warn when a new Kind has no case.
  return {};
}

Element PairGateView::step(int number, const std::string& text) {
  return HStack(VerticalAlignment::top, 14,
                {Text(std::to_string(number))
                     .font(Font::system(13, FontWeight::bold))
                     .foregroundColor(Theme::accent())
                     .frame(28, 28)
                     .overlay(Circle().stroke(Theme::accent().opacity(0.4), 1)),
                 Text(text).font(Font::system(15)).foregroundColor(Theme::ink()).fullWidth(Alignment::leading)});
}

Element PairGateView::rings(bool waiting) const {
  Elements layers;
  for (int i = 0; i < 3; ++i) {
    // The rings start 0, 0.8 and 1.6 s in, which spaces them a third of the 2.4 s cycle apart. The
    // repeat does not reverse, so a ring grows outward and then starts again from the centre.
    const std::optional<Animation> motion =
        waiting ? Animation::easeOut(2.4).repeatForever(false).delay(i * 0.8) : Animation::standard();
    // The inner opacity fades a ring as it grows. The outer one hides all three rings when nothing
    // is awaited but keeps them in the stack, so the layers stay the same in every phase.
    layers.push_back(Circle()
                         .stroke(Theme::accent().opacity(0.5), 2)
                         .scaleEffect(*pulse ? 2.6 : 1)
                         .opacity(*pulse ? 0 : 0.8)
                         .animation(motion, *pulse)
                         .frame(96, 96)
                         .opacity(waiting ? 1 : 0));
  }
  layers.push_back(Image("ic_ulvo_mark").resizable().scaledToFit().frame(96, 96));
  // A fully grown ring measures 96 * 2.6 = 249.6, which fits the fixed 260 frame, and the texts
  // below do not move as the rings grow.
  return ZStack(Alignment::center, std::move(layers)).frame(260, 260);
}

Element PairGateView::body() const {
  // Read once, so the texts and the blocks chosen further down belong to the same phase.
  const Companion::Phase phase = c->phase();
  const Texts t = texts(phase);
  Elements column{
      rings(t.waiting),
      Text(t.title)
          .font(Font::system(26, FontWeight::bold))
          .foregroundColor(Theme::ink())
          .multilineTextAlignment(TextAlignment::center)
          .padding(Edges::top, 18),
      Text(t.body)
          .font(Font::system(15))
          .foregroundColor(Theme::dim())
          .multilineTextAlignment(TextAlignment::center)
          .padding(Edges::top, 10),
  };
  if (phase.kind == Kind::notPaired) {
    column.push_back(
        VStack(HorizontalAlignment::leading, 12,
               {step(1, S::t("gate_step_on")), step(2, S::t("gate_step_pair")), step(3, S::t("gate_step_allow"))})
            .padding(18)
            .background(Theme::card(), RoundedRectangle(20))
            .overlay(RoundedRectangle(20).stroke(Theme::line(), 1))
            .padding(Edges::top, 24));
  }
  // The action is the same in every phase, opening the picker; only the label from texts differs.
  column.push_back(Button([this] { showPair = true; }, Text(t.primary)
                                                           .font(Font::system(16, FontWeight::bold))
                                                           .foregroundColor(Theme::onAccent())
                                                           .fullWidth()
                                                           .padding(Edges::vertical, 16)
                                                           .background(Theme::accent(), Capsule()))
                       .buttonStyle(PressScale())
                       .padding(Edges::top, 28));
  // With nothing paired this button is left out, so the one above is then the only button.
  if (phase.kind != Kind::notPaired) {
    column.push_back(Button([this] { c->kick(); }, Text(S::t("try_again"))
                                                       .font(Font::system(16, FontWeight::bold))
                                                       .foregroundColor(Theme::ink())
                                                       .fullWidth()
                                                       .padding(Edges::vertical, 16)
                                                       .background(Theme::card(), Capsule())
                                                       .overlay(Capsule().stroke(Theme::line(), 1)))
                         .buttonStyle(PressScale())
                         .padding(Edges::top, 12));
  }
  // The sheet gets a binding rather than a plain value so that closing it can set showPair back to
  // false.
  return ScrollView(VStack(HorizontalAlignment::center, 0, std::move(column))
                        .padding(Edges::horizontal, 28)
                        .padding(Edges::top, 72)
                        .padding(Edges::bottom, 32))
      .background(Theme::bg())
      .sheet(showPair.binding(), [] { return Element(PairSheet()); })
      .onAppear([this] { pulse = true; });
}

}  // namespace tavro
