/*
 * Builds the viewer from two observed values of the cast, whether pictures stream and a status
 * text, and from the view's own chrome flag. body() works out what to show and stacks it back to
 * front: black, the picture layer, the placeholder, the chrome. A tap flips the flag and a
 * one-time delay clears it, while the stop button only calls the cast and leaves the flag alone.
 */
#include "Cast/CastReceiverView.h"

#include <chrono>

#include "Cast/VideoLayerView.h"
#include "Platform/Strings/S.h"

namespace tavro {

using namespace ui;

Element CastReceiverView::body() const {
  const bool streaming = read(cast->rxStreaming);
  const std::optional<std::string> status = read(cast->rxStatus);
  // Without pictures the chrome shows whatever the flag says, so the stop button stays in reach. A
  // tap then still flips the flag, which takes effect once pictures arrive.
  const bool showChrome = *chrome || !streaming;
  return GeometryReader([this, streaming, status, showChrome](const GeometryProxy& g) -> Element {
           return ZStack({
                             Color::black(),
                             VideoLayerView(cast->receiverLayer()).frame(g.size.width, g.size.height),
                             If(!streaming, placeholder(status).transition(Transition::opacity())),
                             If(showChrome, chromeBar().transition(Transition::opacity())),
                         })
               // Transparent parts take the tap too: it flips the chrome, except on the button.
               .contentShape()
               .onTapGesture([this] { withAnimation(Animation::easeInOut(0.2), [this] { chrome = !*chrome; }); });
         })
      .ignoresSafeArea()
      .animation(Animation::easeInOut(0.25), streaming)
      .task([this]() -> Task {
        co_await sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(AUTO_HIDE_S)));
        // Streaming is looked at again after the sleep, not taken from the start. If no picture
        // has come by then, the flag stays on and a tap has to hide the chrome later.
        if (cast->rxStreaming()) withAnimation([this] { chrome = false; });
      });
}

Element CastReceiverView::placeholder(const std::optional<std::string>& status) const {
  Elements lines;
  lines.push_back(Text(S::t("waiting_for_a_picture"))
                      .font(Font::title3().weight(FontWeight::semibold))
                      .foregroundColor(Color::white()));
  if (status) {
    lines.push_back(Text(*status)
                        .font(Font::footnote())
                        .foregroundColor(Color::white().opacity(0.6))
                        .multilineTextAlignment(TextAlignment::center)
                        .padding(Edges::horizontal, STATUS_MARGIN));
  }
  return VStack(HorizontalAlignment::center, PLACEHOLDER_SPACING, std::move(lines));
}

Element CastReceiverView::chromeBar() const {
  // Padding and capsule belong to the button's label, so they are part of the button and not of
  // the area around it.
  Element stop = Button([this] { cast->stop(); }, Label(S::t("stop_watching"), "xmark")
                                                      .font(Font::callout().weight(FontWeight::semibold))
                                                      .padding(EdgeInsets{9, 14, 9, 14})
                                                      .background(Material::ultraThin, Capsule()))
                     .tint(Color::white());
  // The spacer before the button pushes it to the right edge, and the one under the row pushes the
  // row to the top.
  return VStack({HStack({Spacer(), stop}), Spacer()}).padding(EdgeInsets{TOP_MARGIN, SIDE_MARGIN, 0, SIDE_MARGIN});
}

}  // namespace tavro
