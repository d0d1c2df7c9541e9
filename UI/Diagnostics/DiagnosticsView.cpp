/*
 * Shows the link report and keeps it current by polling: appearing asks the session for a refresh
 * and renders, then a task renders again after each pause. Each render gathers the facts anew and
 * puts the text into the state that body() reads.
 */
#include "UI/Diagnostics/DiagnosticsView.h"

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Diagnostics/DiagnosticsReport.h"
#include "UI/Shell/Kit/PressScale.h"
#include "UI/Shell/Kit/Route.h"
#include "UI/Shell/Kit/ScreenKit.h"

namespace tavro {

using namespace ui;

Element DiagnosticsView::body() const {
  const std::string& report = *text;
  Element links = HStack(10,
                         {
                             NavigationLink(Route::logs, TavroButtonLabel(S::t("logs"))).buttonStyle(PressScale()),
                             NavigationLink(Route::findGlasses, TavroButtonLabel(S::t("find_my_glasses"), true))
                                 .buttonStyle(PressScale()),
                         })
                      .padding(EdgeInsets{6, 0, 12, 0});
  // The text is still empty until the first render, and a single space stands in for it.
  Element panel = TavroMono(report.empty() ? " " : report).animation(Animation::easeInOut(0.2), report);
  return ScrollView(VStack(HorizontalAlignment::center, 0,
                           {
                               TavroHeader(S::t("diagnostics")),
                               tavroRise(links, 0),
                               tavroRise(panel, 1),
                               Spacer(40),
                           })
                        .padding(Edges::horizontal, 16))
      .background(Theme::bg())
      .navigationBarHidden(true)
      .onAppear([this] {
        // The render below shows what the session already holds; a reply that lands later is
        // picked up by a following tick.
        c->refresh();
        render();
      })
      .task([this]() -> Task {
        for (;;) {
          // The pause comes first because appearing has already rendered.
          co_await sleep(RENDER_EVERY);
          render();
        }
      });
}

void DiagnosticsView::render() const {
  text = DiagnosticsReport::text(DiagnosticsReport::gather(*c));
}

}  // namespace tavro
