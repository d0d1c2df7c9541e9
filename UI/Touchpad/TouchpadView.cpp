/*
 * Builds the whole screen from three pieces of state: the session's phase, the pad's last reported
 * touch state and the typing flag. KeyboardMirror and PadSurface write back through bindings, and
 * the next pass of body() turns what they wrote into a hidden deck, lit buttons or a changed
 * caption. One link is shared by the mirror, the pad and the deck, and it must be attached to a
 * session before it is told that the touchpad is open. Appearing, disappearing and a change of
 * live() drive that open or closed report.
 */
#include "UI/Touchpad/TouchpadView.h"

#include <algorithm>

#include "Platform/Strings/S.h"
#include "Platform/System/IdleTimer.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Route.h"
#include "UI/Shell/Kit/Theme.h"
#include "UI/Touchpad/KeyboardMirror.h"
#include "UI/Touchpad/PadSurface.h"

namespace tavro {

using namespace ui;

namespace {

// The pad's own shape, larger and rounder than the keys'.
RoundedRectangle padShape() {
  return RoundedRectangle(18);
}

}  // namespace

// A companion passed to the constructor wins. The environment is read only when none was given, so
// a view made without one needs a Companion in its environment.
Companion& TouchpadView::session() const {
  return c.isSet() ? *c : *environment_;
}

// Searching and connected phases bring their own text, which is shown as it is. The two pairing
// phases are answered with a localized string, and their phase text is not used.
std::string TouchpadView::why(const Companion::Phase& phase) {
  switch (phase.kind) {
    case Companion::Phase::Kind::searching:
    case Companion::Phase::Kind::connected: return phase.text;
    case Companion::Phase::Kind::notPaired: return S::t("not_paired_tap");
    case Companion::Phase::Kind::awaitingApproval: return S::t("waiting_for_approval");
  }
  // Every case above returns, so this serves only a kind that has no case there.
  return phase.text;
}

Element TouchpadView::body() const {
  Companion& session = this->session();
  const bool up = session.isUp();
  // The closures below take their own shared pointer, so the link lives as long as any of them
  // does.
  const std::shared_ptr<PadLink> l = *link;
  // body() is const, so the mirror's callback changes the flag through a binding.
  auto typingFlag = typing.binding();
  // The mirror stays in the tree whatever the typing flag says, because it is the one that reports
  // typing. Two animations are at work: the panel follows the one keyed on `up` at the end of the
  // chain, while the deck and the typing hint follow the spring in the mirror's callback.
  return VStack(0,
                {
                    header(),
                    KeyboardMirror(l, session.padFocus, live(),
                                   [typingFlag](bool on) {
                                     // The deck slides away while the phone's keyboard is up.
                                     withAnimation(Animation::spring(0.3), [&] { typingFlag = on; });
                                   })
                        .frame(FixedFrame{.height = 1})
                        .accessibilityHidden(true),
                    If(!up, notConnected().transition(Transition::move(Edge::top).combined(Transition::opacity()))),
                    padSurface()
                        .frame(FlexFrame{.minHeight = 160, .maxHeight = embedded ? 560.0 : 340.0})
                        .padding(Edges::top, 14),
                    desktopHint(S::t("touchpad_desktop_hint"), Theme::dim()).padding(Edges::top, 6),
                    If(!*typing, deck().transition(Transition::move(Edge::bottom).combined(Transition::opacity()))),
                    // A desktop shows no keyboard of its own to say that the mirror is live.
                    If(*typing, desktopHint(S::t("typing_goes_to_glasses"), Theme::ink())
                                    .padding(Edges::top, 14)
                                    .transition(Transition::move(Edge::bottom).combined(Transition::opacity()))),
                })
      .padding(Edges::horizontal, 16)
      .padding(Edges::bottom, 8)
      .frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity, .alignment = Alignment::top})
      .background(Theme::bg())
      .animation(Animation::easeInOut(0.25), up)
      .navigationBarHidden(true)
      // Inside the appear hooks, so the link knows its session before the first keep-alive.
      .task(live(),
            [l, on = live()]() -> Task {
              // The task is keyed on live(), so leaving the foreground runs it afresh with `on`
              // false: it reports the touchpad closed once and ends.
              if (!on) {
                l->session(false);
                co_return;
              }
              // The loop has no exit of its own; the task has to be ended from outside. Reporting
              // before the sleep tells the glasses at once, not after the first 20 s.
              for (;;) {
                l->session(true);
                co_await sleep(KEEP_ALIVE);
              }
            })
      .onAppear([this, l] {
        // shared_from_this() needs a Companion that a shared_ptr already owns; on any other object
        // it throws.
        l->attach(this->session().shared_from_this());
        // Keeps the phone from dimming and locking while it is the glasses' remote.
        if (!embedded) IdleTimer::shared()->setDisabled(true);
      })
      .onDisappear([this, l] {
        // Undoes both steps of onAppear. The idle timer is restored under the same `embedded` test
        // that guarded the change, so an embedded pane never switches dimming back on for a
        // setting it did not make.
        l->session(false);
        if (!embedded) IdleTimer::shared()->setDisabled(false);
      });
}

// Both hints share this look and differ only in colour: dim for the standing one, ink for the one
// that appears while typing.
Element TouchpadView::desktopHint(const std::string& text, Color color) {
  return Text(text)
      .font(Font::system(12))
      .foregroundColor(color)
      .multilineTextAlignment(TextAlignment::center)
      .fullWidth(Alignment::center);
}

Element TouchpadView::header() const {
  Element back;
  if (!embedded) {
    // The content shape makes the full 44 by 44 frame take the tap, not just the strokes of the
    // chevron.
    back = Button([this] { dismiss(); }, Image::system("chevron.left")
                                             .font(Font::title3().weight(FontWeight::semibold))
                                             .foregroundColor(Theme::ink())
                                             .frame(44, 44)
                                             .contentShape(Rectangle()))
               .buttonStyle(PressScale())
               .accessibilityLabel(S::t("back"));
  }
  // The chevron sits in the middle of a 44 point button, so it would look indented. The -12 pulls
  // the button's edge to 16 - 12 = 4 points from the screen's edge, which puts the chevron's
  // centre at 26. Without a button the title keeps the plain 16.
  return HStack(4, {If(!embedded, back),
                    Text(S::t("touchpad_keyboard"))
                        .font(Font::title2().weight(FontWeight::bold))
                        .foregroundColor(Theme::ink())
                        .lineLimit(1)
                        .minimumScaleFactor(0.7),
                    Spacer(0)})
      .padding(Edges::leading, embedded ? 0 : -12)
      .padding(Edges::top, embedded ? 14 : 4);
}

// The reason is worked out from the phase on each pass and handed to the localized sentence as its
// argument.
Element TouchpadView::notConnected() const {
  return VStack(HorizontalAlignment::leading, 8,
                {Text(S::t("not_connected_why", why(session().phase())))
                     .font(Font::callout())
                     .foregroundColor(Theme::dim())
                     .fullWidth(Alignment::leading),
                 NavigationLink(Route::findGlasses, Text(S::t("find_my_glasses"))
                                                        .font(Font::body().weight(FontWeight::semibold))
                                                        .foregroundColor(Theme::onAccent())
                                                        .frame(FlexFrame{.maxWidth = infinity, .minHeight = 50})
                                                        .background(Theme::accent(), RoundedRectangle(Theme::radius)))
                     .buttonStyle(PressScale())})
      .padding(Edges::top, 8);
}

// Later layers lie above earlier ones: fill, drawing, border, then PadSurface on top, where
// touches reach it first. The drawing is clipped to the pad's shape because the lit halves are
// square and would stick out of the rounded bottom corners.
Element TouchpadView::padSurface() const {
  const PadState state = *pad;
  auto padValue = pad.binding();
  return ZStack({padShape().fill(Theme::card()),
                 GeometryReader([this](const GeometryProxy& g) { return zoneDrawing(g.size); }).clipShape(padShape()),
                 padShape().strokeBorder(Theme::ink().opacity(0.2), 1.5),
                 PadSurface(*link, zone, [padValue](const PadState& s) { padValue = s; })})
      .scaleEffect(state.pressed != 0 || state.dragging ? 0.99 : 1)
      .animation(Animation::easeOut(0.15), state);
}

Element TouchpadView::zoneDrawing(Size size) const {
  const PadState state = *pad;
  const double w = size.width;
  const double h = size.height;
  // The button zone keeps its 64 points and the pointer area takes the rest: a height of 340 gives
  // top = 276. A pad lower than the zone gives 0, so the pointer area never gets a negative
  // height.
  const double top = std::max(0.0, h - zone);
  const Color lit = Theme::ink().opacity(0.12);
  const Color rule = Theme::ink().opacity(0.2);
  // `pressed` is a bit set: 1 lights the left half, 2 the right, 3 both. Moving with a button held
  // also changes the caption to the dragging one, but the accent colour is kept for state.dragging
  // alone.
  const bool dragCaption = state.dragging || (state.pressed != 0 && state.moved);
  // Each element sits at the top leading corner and is moved to its place, so the geometry reads
  // as drawn: highlights and labels centred on the zone's halves, the caption in the middle of
  // the pointer area.
  return ZStack(Alignment::topLeading,
                {Rectangle().fill(lit).frame(w / 2, zone).opacity(state.pressed & 1 ? 1 : 0).offset(0, top),
                 Rectangle().fill(lit).frame(w / 2, zone).opacity(state.pressed & 2 ? 1 : 0).offset(w / 2, top),
                 Rectangle().fill(rule).frame(w, 1.5).offset(0, top - 0.75),
                 Rectangle().fill(rule).frame(1.5, h - top).offset(w / 2 - 0.75, top),
                 Text(dragCaption ? S::t("dragging") : S::t("touchpad"))
                     .font(Font::system(14))
                     .foregroundColor(state.dragging ? Theme::accent() : Theme::muted())
                     .contentTransition(ContentTransition::opacity)
                     .frame(w, top),
                 Text(S::t("left_click"))
                     .font(Font::system(12))
                     .foregroundColor(Theme::muted())
                     .frame(w / 2, zone)
                     .offset(0, top),
                 Text(S::t("right_click"))
                     .font(Font::system(12))
                     .foregroundColor(Theme::muted())
                     .frame(w / 2, zone)
                     .offset(w / 2, top)})
      .frame(w, h, Alignment::topLeading);
}

}  // namespace tavro
