/*
 * Runs the conversation with the glasses and picks what the screen shows. A request gets a fresh
 * token, which is stored as the one awaited and given a time-out; a reply counts only if it
 * carries that token. At most one request is awaited, so a newer one makes the earlier reply void,
 * and 0 means none is. An accepted reply drops the unconfirmed values and fills in an error, the
 * list of screens or one open screen, from which the content is chosen.
 */
#include "UI/Settings/GlassesSettingsView.h"

#include "Base/JsonNumber.h"
#include "Platform/Strings/S.h"
#include "UI/Settings/CfgToken.h"
#include "UI/Shell/Kit/ScreenKit.h"
#include "UI/Shell/Kit/SharedViews.h"

namespace tavro {

using namespace ui;

namespace {

Animation openSpring() {
  return Animation::spring(0.35);
}

}  // namespace

// All or nothing: a single entry that is not an object voids the whole list. None therefore means
// missing or malformed, while an empty list is a valid result.
std::optional<std::vector<Wire::Dict>> GlassesSettingsView::objectsOf(const Wire::Dict& d, const char* key) {
  auto list = Wire::array(d, key);
  if (!list) return std::nullopt;
  std::vector<Wire::Dict> out;
  for (const Wire::Dict& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    out.push_back(entry);
  }
  return out;
}

Element GlassesSettingsView::body() const {
  // Kept from the time the body is built because `armTimeout`, which runs later, needs it as the
  // owner of the task it starts.
  self_ = HandlerOwner::current();
  const bool showingList = !openScreen->has_value();
  // The header's flag is set only once something has been loaded; before that the content has its
  // own progress panel.
  const bool loaded = screen->has_value() || screens->has_value();
  const std::string title = showingList ? S::tr("settings_on_glasses", "Settings on the glasses") : *openTitle;
  // A screen comes in from the trailing edge, the list from the leading one; both leave by fading.
  const Transition arrival = Transition::asymmetric(
      Transition::move(showingList ? Edge::leading : Edge::trailing).combined(Transition::opacity()),
      Transition::opacity());
  return ScrollView(VStack(0,
                           {
                               TavroHeader(title, *waiting != 0 && loaded, [this] { back(); }),
                               content().id(openScreen->value_or("#index")).transition(arrival),
                               Spacer(40),
                           })
                        .padding(Edges::horizontal, 16)
                        .animation(openSpring(), *openScreen))
      .background(Theme::bg())
      .navigationBarHidden(true)
      .onAppear([this] {
        // Coming back to a list already loaded, or while a request is out, does not ask again.
        if (c->isUp() && *waiting == 0 && !screens->has_value()) ask("screens");
      })
      .onChange(c->isUp(), std::function<void(const bool&)>([this](const bool& up) {
                  // A new link reloads whatever is open, so values read over the previous one are
                  // not left standing.
                  if (up) {
                    reload();
                  } else {
                    waiting = 0;  // the time-out keeps running and finds nothing to do
                  }
                }))
      .onReceive(c->cfgReplies, std::function<void(const Wire::Dict&)>([this](const Wire::Dict& r) { take(r); }))
      .onDisappear([this] {
        if (*timeout) (*timeout)->cancel();
      });
}

// Sends one request and awaits its reply. When the link is down or sending fails, nothing is
// awaited, so no time-out starts and no progress is left showing for it.
void GlassesSettingsView::ask(const std::string& op, const std::optional<std::string>& screenId,
                              const std::optional<std::string>& key, const std::optional<std::string>& value) const {
  if (!c->isUp()) {
    waiting = 0;
    return;
  }
  const std::int64_t token = CfgToken::next();
  Wire::Dict request = {{"op", op}, {"token", token}};
  if (screenId) request["screen"] = *screenId;
  if (key) request["key"] = *key;
  if (value) request["value"] = *value;
  if (c->sendJson(Wire::CFG_GET, std::move(request))) {
    // Replaces any token still awaited. If 1000001 is out when 1000002 is sent, the reply to
    // 1000001 no longer matches and is ignored.
    waiting = token;
    armTimeout(token);
  } else {
    waiting = 0;
  }
}

void GlassesSettingsView::take(const Wire::Dict& reply) const {
  if (*waiting == 0) return;
  const auto at = reply.find("token");
  // A token that is absent or does not read as an integer never matches, so such a reply is
  // dropped and the wait goes on.
  if (at == reply.end() || JsonNumber::int64(*at) != std::optional<std::int64_t>(*waiting)) return;
  waiting = 0;
  if (*timeout) (*timeout)->cancel();
  withAnimation(Animation::spring(0.3), [&] {
    // The reply settles what was noted, whether it succeeded or failed, so the rows go back to
    // showing reported values.
    pending = {};
    const std::optional<std::string> failure = Wire::text(reply, "error");
    if (failure && !failure->empty()) {
      error = *failure;
      // The loaded list or screen is kept; the error merely covers it until a reload succeeds.
      return;
    }
    error = std::nullopt;
    if (auto list = objectsOf(reply, "screens")) {
      screens = std::move(*list);
      return;
    }
    // A reply without a list of screens is taken as a screen in full. That includes the answer to
    // a change, which thus refreshes the rows.
    screen = reply;
    const std::optional<std::string> replyTitle = Wire::text(reply, "title");
    // The title from the list stays when the reply gives none.
    if (replyTitle && !replyTitle->empty()) openTitle = *replyTitle;
  });
}

void GlassesSettingsView::armTimeout(std::int64_t token) const {
  if (*timeout) (*timeout)->cancel();
  timeout = spawn(
      [this, token]() -> Task {
        co_await sleep(TIMEOUT);
        // Cancelling is not the only safeguard: a task that wakes after its request was answered,
        // replaced or given up finds another token and leaves the state alone.
        if (*waiting != token) co_return;
        waiting = 0;
        // The change was not confirmed, so the controls return to the last reported values.
        pending = {};
        withAnimation([this] { error = S::tr("glasses_did_not_answer", "The glasses did not answer."); });
      },
      self_.get(currentNode()));
}

void GlassesSettingsView::reload() const {
  withAnimation([this] { error = std::nullopt; });
  if (*openScreen) {
    ask("screen", **openScreen);
  } else {
    ask("screens");
  }
}

// The old screen is cleared together with the title change, so its rows can't appear under the new
// title while the reply is awaited.
void GlassesSettingsView::open(const std::string& id, const std::string& title) const {
  withAnimation(openSpring(), [&] {
    openScreen = id;
    openTitle = title;
    screen = std::nullopt;
    error = std::nullopt;
  });
  ask("screen", id);
}

void GlassesSettingsView::back() const {
  // With no screen open the list itself is showing, so going back leaves the browser.
  if (!*openScreen) {
    dismiss();
    return;
  }
  withAnimation(openSpring(), [this] {
    openScreen = std::nullopt;
    screen = std::nullopt;
    error = std::nullopt;
    pending = {};
  });
  // The list loaded earlier is still held and shows at once; this request refreshes it and also
  // voids a reply still due for the screen just left.
  ask("screens");
}

Element GlassesSettingsView::content() const {
  const auto note = [](const std::string& text, const Color& colour) {
    return Text(text).font(Font::system(13)).foregroundColor(colour);
  };
  // The list and the rows rise as their own cards; the panels in their place rise the same way.
  if (c->isUp() && !*error && !*openScreen && *screens) return screenList(**screens);
  // Data shows only with the link up and no error. Otherwise the panels below take over in order:
  // no link, then the error with its retry button, then progress.
  if (c->isUp() && !*error && *openScreen && *screen) return screenRows(**screen);
  Element panel;
  if (!c->isUp()) {
    panel = Card(note(S::tr("glasses_settings_need_link",
                            "Not connected. These are the glasses' own settings, so the "
                            "link has to be up before they can be read or changed."),
                      Theme::dim()));
  } else if (*error) {
    panel = Card(Elements{
        note(**error, Theme::bad()),
        Button([this] { reload(); }, TavroButtonLabel(S::t("try_again")))
            .buttonStyle(PressScale())
            .padding(Edges::top, 12),
    });
  } else {
    const std::string text = *openScreen ? S::tr("opening", "Opening…")
                                         : S::tr("reading_glasses_settings", "Reading the glasses' settings…");
    panel = Card(HStack(12, {ProgressView().tint(Theme::accent()), note(text, Theme::dim())}));
  }
  return tavroRise(panel, 0);
}

}  // namespace tavro
