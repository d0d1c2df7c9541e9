#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Link/Companion.h"
#include "Link/Wire.h"
#include "Platform/UI/UI.h"

namespace tavro {

// The glasses' own settings, browsed from the phone. The glasses describe their settings screens
// as JSON and answer CFG_GET requests with CFG replies: the list of screens, one screen with its
// rows, and changes ("set", usually answered with the screen again). One request is awaited at a
// time: its token (`CfgToken`) must come back in the reply, and a reply that does not come within
// 15 s ends in the failure panel. Values sent with "set" show at once as pending until a reply or
// the time-out empties them. Lives on the main thread; shown for `Route::glassesSettings`.
class GlassesSettingsView : public ui::View<GlassesSettingsView> {
 public:
  static constexpr std::chrono::seconds TIMEOUT{15};

  GlassesSettingsView() = default;
  ui::Element body() const;

  // The text a JSON value shows as: texts unchanged, numbers in their shortest decimal form,
  // booleans as "1" and "0", lists and objects as compact JSON, nothing as the empty text.
  static std::string string(const Wire::Dict* value);
  // The symbol of a settings screen by its id; "gearshape" for any id it does not know.
  static std::string icon(const std::string& id);

  ui::EnvironmentObject<Companion> c;
  ui::Environment<&ui::EnvironmentValues::dismiss> dismiss;

  ui::State<std::optional<std::string>> openScreen;  // none: the list is shown
  ui::State<std::string> openTitle;
  ui::State<std::int64_t> waiting{0};  // the awaited request's token; 0: nothing awaited
  ui::State<std::optional<std::vector<Wire::Dict>>> screens;
  ui::State<std::optional<Wire::Dict>> screen;  // the whole reply that was last taken as a screen
  ui::State<std::optional<std::string>> error;
  ui::State<std::map<std::string, std::string>> pending;  // values sent and not yet answered, by key
  ui::State<std::optional<ui::TaskHandle>> timeout;

  // Sends one request and makes it the awaited one; nothing goes out while the link is down.
  void ask(const std::string& op, const std::optional<std::string>& screenId = std::nullopt,
           const std::optional<std::string>& key = std::nullopt,
           const std::optional<std::string>& value = std::nullopt) const;
  // One CFG reply: taken only when it carries the awaited token as a JSON number.
  void take(const Wire::Dict& reply) const;
  void armTimeout(std::int64_t token) const;
  // Clears the failure and asks again for what is on show.
  void reload() const;
  void open(const std::string& id, const std::string& title) const;
  // The header's back: from a screen to the list, from the list out of the browser.
  void back() const;

  // A change in a row: shown as pending (unless empty, as an action's) and sent as "set".
  void push(const std::string& screenId, const std::string& key, const std::string& value) const;

 private:
  ui::Element content() const;
  ui::Element screenList(const std::vector<Wire::Dict>& list) const;
  ui::Element screenRows(const Wire::Dict& shown) const;
  ui::Element row(const std::string& screenId, const Wire::Dict& r) const;
  // The list under `key` when it is a list whose every entry is an object: the reply's screens, a
  // screen's rows.
  static std::optional<std::vector<Wire::Dict>> objectsOf(const Wire::Dict& d, const char* key);
  static ui::Element linkRow(const std::optional<std::string>& icon, const std::string& title,
                             const std::optional<std::string>& summary);

  // The browser's own node, so that the time-out belongs to the browser even when a row's own
  // view (a slider, which is made anew with every new value) starts the request.
  mutable ui::HandlerOwner self_;
};

// The slider row of a glasses setting: it moves freely under the finger and reports only where a
// drag ends, so the glasses get one "set" per drag. Its identity carries the value it shows, so a
// new value from the glasses or a pending one makes it anew from that value.
struct MirrorSliderRow : ui::View<MirrorSliderRow> {
  std::string title;
  std::function<void(int)> onCommit;
  ui::State<double> v;

  MirrorSliderRow(std::string title, std::int64_t initial, std::function<void(int)> onCommit);
  ui::Element body() const;
};

}  // namespace tavro
