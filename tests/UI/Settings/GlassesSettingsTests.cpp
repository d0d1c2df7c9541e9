#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Strings/S.h"
#include "SettingsFixture.h"
#include "UI/Settings/CfgToken.h"
#include "UI/Settings/GlassesSettingsView.h"

namespace tavro {
namespace {

using namespace ui;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Dict = Wire::Dict;

const milliseconds ROUND_TRIP{300};

struct GlassesSettingsTest : test::ScreenFixture {
  HeadlessHost& browse() {
    show<GlassesSettingsView>(Route::glassesSettings);
    pass(ROUND_TRIP);
    return *host;
  }

  // What reached the glasses' settings service, oldest first.
  std::vector<Dict> requests() const { return jsonToGlasses(Wire::CFG_GET); }
  Dict lastRequest() const {
    auto all = requests();
    return all.empty() ? Dict() : all.back();
  }
  // A tap on the text (or the back button), and the time for what it sends to cross the radio.
  void tap(const std::string& text) {
    ASSERT_TRUE(host->tap(Query::byText(text))) << text;
    pass(ROUND_TRIP);
  }
  void back() {
    ASSERT_TRUE(host->tap(Query::bySymbol("chevron.left")));
    pass(ROUND_TRIP);
  }
  // The switch titled `title`, as assistive technologies reach it.
  std::optional<AccessibilityElement> control(const std::string& title) {
    for (const AccessibilityElement& e : host->accessibilityElements()) {
      if (e.label == title && e.node && e.node->impl().role() == Role::toggle) return e;
    }
    return std::nullopt;
  }
  // The positions the sliders on screen show, in order ("40%").
  std::vector<std::string> sliders() {
    std::vector<std::string> out;
    for (const NodeRef& n : visible(Query::containing("%"))) out.push_back(n.text());
    return out;
  }
  // "1" for a switch that is on.
  std::string valueOf(const std::string& title) {
    auto e = control(title);
    return e ? e->value : "(no control " + title + ")";
  }
  void flip(const std::string& title) {
    auto e = control(title);
    ASSERT_TRUE(e && e->action) << title;
    e->action();
    host->update();
    pass(ROUND_TRIP);
  }
  // The header's title: the first text on screen.
  std::string title() {
    auto texts = visible(Query::byRole(Role::text));
    return texts.empty() ? std::string() : texts.front().text();
  }
  // The header's spinner, apart from the one of the loading panel.
  bool busy() {
    return !visible(Query::byRole(Role::progress)).empty() && !shows(S::t("reading_glasses_settings")) &&
           !shows(S::t("opening"));
  }
  std::string failureText() { return S::t("glasses_did_not_answer"); }
};

// The glasses no longer answer settings requests; the test answers for them, over the radio.
struct ScriptedGlassesTest : GlassesSettingsTest {
  void SetUp() override {
    GlassesSettingsTest::SetUp();
    upAndLetIn();
    sim->setProtocol([](const Framer::Message&) {});
  }
  // A CFG message from the glasses, as it is.
  void reply(const Dict& payload) {
    glasses->sendJson(Wire::CFG, payload);
    pass(ROUND_TRIP);
  }
  // A reply to the last request, with its token unless `payload` brings its own.
  void answer(Dict payload) {
    if (!payload.contains("token")) payload["token"] = lastRequest()["token"];
    reply(payload);
  }
  void openScripted(const Dict& shown) {
    answer({{"screens", {{{"id", "SetUlvo"}, {"title", "Ulvo"}}}}});
    tap("Ulvo");
    answer(shown);
  }
  std::int64_t lastToken() const { return Wire::integer(lastRequest(), "token").value_or(-1); }
};

TEST_F(GlassesSettingsTest, BrowsesTheGlassesScreensAndChangesASetting) {
  upAndLetIn();
  const std::int64_t before = CfgToken::n;
  browse();
  EXPECT_EQ(requests(), (std::vector<Dict>{{{"op", "screens"}, {"token", before + 1}}}));
  EXPECT_EQ(title(), S::t("settings_on_glasses"));
  for (const char* entry : {"Wi-Fi", "Display", "Sound", "About"}) EXPECT_TRUE(shows(entry)) << entry;
  EXPECT_TRUE(shows("Brightness, screen timeout"));
  EXPECT_TRUE(host->find(Query::bySymbol("wifi")));
  EXPECT_TRUE(host->find(Query::bySymbol("info.circle")));
  // A line between neighbours, none after the last.
  EXPECT_EQ(visible(Query::byRole(Role::divider)).size(), 3u);
  EXPECT_FALSE(busy());

  tap("Wi-Fi");
  EXPECT_EQ(lastRequest(), (Dict{{"op", "screen"}, {"screen", "SetWifi"}, {"token", before + 2}}));
  EXPECT_EQ(title(), "Wi-Fi");
  EXPECT_EQ(valueOf("Wi-Fi"), "1");
  EXPECT_TRUE(shows("Joins known networks by itself"));
  EXPECT_TRUE(shows("Home"));  // the chosen network on the menu's face
  EXPECT_TRUE(shows("192.168.1.42"));
  EXPECT_TRUE(shows("Look for networks"));

  flip("Wi-Fi");
  EXPECT_EQ(lastRequest(),
            (Dict{{"op", "set"}, {"screen", "SetWifi"}, {"key", "wifi"}, {"value", "false"}, {"token", before + 3}}));
  EXPECT_EQ(valueOf("Wi-Fi"), "0");
  EXPECT_FALSE(busy());
  EXPECT_EQ(Wire::text(glasses->settings()["screens"][0]["rows"][0], "value"), "false");

  // Back to the list, which is asked for again; back once more leaves the browser and asks nothing.
  sim->clearReceived();
  back();
  EXPECT_EQ(requests(), (std::vector<Dict>{{{"op", "screens"}, {"token", before + 4}}}));
  EXPECT_TRUE(shows("Display"));
  sim->clearReceived();
  back();
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(shows(S::t("settings_on_glasses")));
  EXPECT_TRUE(shows("root"));
}

TEST_F(GlassesSettingsTest, WithoutTheLinkNothingIsAskedUntilItComesBack) {
  GlassesProtocolOptions withheld;
  withheld.helloDelay = std::nullopt;  // the glasses do not let the phone in until told
  startPinned(withheld);
  pass(std::chrono::seconds(1));
  browse();
  EXPECT_TRUE(shows(S::t("glasses_settings_need_link")));
  EXPECT_TRUE(requests().empty());
  glasses->sendHello();
  pass(ROUND_TRIP);
  ASSERT_TRUE(companion->isUp());
  pass(ROUND_TRIP);
  EXPECT_EQ(Wire::text(lastRequest(), "op"), "screens");
  EXPECT_TRUE(shows("Sound"));
}

TEST_F(GlassesSettingsTest, AReopenedBrowserCountsOnFromTheLastToken) {
  upAndLetIn();
  browse();
  const std::int64_t first = Wire::integer(lastRequest(), "token").value_or(0);
  EXPECT_GT(first, 1000000);
  host.reset();
  browse();
  EXPECT_EQ(Wire::integer(lastRequest(), "token"), first + 1);
  EXPECT_EQ(CfgToken::n, first + 1);
}

TEST_F(ScriptedGlassesTest, OnlyAReplyWithTheAwaitedNumberIsTaken) {
  browse();
  EXPECT_TRUE(shows(S::t("reading_glasses_settings")));
  const std::int64_t token = lastToken();
  const Dict entry = {{"id", "SetSound"}, {"title", "Sound"}};
  // The number as a text, another number, a fraction, none: each is dropped, and so is a payload
  // that is no object.
  for (const Dict& other : {Dict(std::to_string(token)), Dict(token - 1), Dict(static_cast<double>(token) + 0.5)}) {
    reply({{"token", other}, {"screens", Dict::array({entry})}});
    EXPECT_FALSE(shows("Sound")) << other.dump();
  }
  reply({{"screens", Dict::array({entry})}});
  glasses->send(Wire::CFG, Bytes{'[', '1', ']'});
  pass(ROUND_TRIP);
  EXPECT_TRUE(shows(S::t("reading_glasses_settings")));
  // The same number written as a real with an integral value is the awaited one.
  reply({{"token", static_cast<double>(token)}, {"screens", Dict::array({entry})}});
  EXPECT_TRUE(shows("Sound"));
}

TEST_F(ScriptedGlassesTest, AnUnansweredRequestFailsAfterFifteenSecondsAndCanBeTriedAgain) {
  const Instant asked = clock->now();
  browse();
  const std::int64_t token = lastToken();
  reply({{"token", std::to_string(token)}, {"screens", Dict::array()}});
  pass(asked + seconds(15) - milliseconds(1) - clock->now());
  EXPECT_FALSE(shows(failureText()));
  pass(milliseconds(1));
  EXPECT_TRUE(shows(failureText()));
  // A reply after the time-out is too late.
  reply({{"token", token}, {"screens", Dict::array()}});
  EXPECT_TRUE(shows(failureText()));

  sim->clearReceived();
  tap(S::t("try_again"));
  EXPECT_EQ(requests(), (std::vector<Dict>{{{"op", "screens"}, {"token", token + 1}}}));
  EXPECT_FALSE(shows(failureText()));
  answer({{"screens", Dict::array()}});
  // An empty list is an empty card: no entries and no panel.
  EXPECT_FALSE(shows(S::t("reading_glasses_settings")));
  EXPECT_TRUE(visible(Query::byRole(Role::divider)).empty());
  // Taken in time, the request's time-out does nothing.
  pass(seconds(20));
  EXPECT_FALSE(shows(failureText()));
}

TEST_F(ScriptedGlassesTest, ErrorsShowInsteadOfTheContentWhichComesBackOnReload) {
  browse();
  answer({{"screens", {{{"id", "SetSound"}, {"title", "Sound"}}}}, {"error", ""}});  // an empty error is none
  EXPECT_TRUE(shows("Sound"));
  tap("Sound");
  answer({{"error", "no settings screen \"SetSound\""}});
  EXPECT_TRUE(shows("no settings screen \"SetSound\""));
  EXPECT_EQ(title(), "Sound");
  tap(S::t("try_again"));
  EXPECT_EQ(lastRequest(), (Dict{{"op", "screen"}, {"screen", "SetSound"}, {"token", CfgToken::n}}));
  answer({{"title", "Sound and vibration"}, {"rows", {{{"key", "volume"}, {"title", "Volume"}, {"value", "3"}}}}});
  EXPECT_TRUE(shows("Volume"));
  EXPECT_TRUE(shows("3"));
  EXPECT_EQ(title(), "Sound and vibration");
}

TEST_F(ScriptedGlassesTest, GoingBackAtOnceDropsTheScreensLateReplyAndTakesTheList) {
  browse();
  answer({{"screens", {{{"id", "SetAbout"}, {"title", "About"}}}}});
  tap("About");
  const std::int64_t screenToken = lastToken();
  back();
  // The list stays on show while it is asked for again, and the header shows the wait.
  EXPECT_EQ(lastRequest(), (Dict{{"op", "screens"}, {"token", screenToken + 1}}));
  EXPECT_TRUE(shows("About"));
  EXPECT_TRUE(busy());
  reply({{"token", screenToken}, {"title", "About"}, {"rows", Dict::array()}});
  EXPECT_TRUE(busy());
  EXPECT_FALSE(shows(S::t("nothing_to_show")));
  answer({{"screens", {{{"id", "SetAbout"}, {"title", "About"}}, {{"id", "SetSound"}, {"title", "Sound"}}}}});
  EXPECT_FALSE(busy());
  EXPECT_TRUE(shows("Sound"));
  EXPECT_EQ(title(), S::t("settings_on_glasses"));
}

// A matching reply that is neither a list nor a failure is a screen, also while the list shows:
// it is kept, not shown.
TEST_F(ScriptedGlassesTest, AScreenReplyWhileTheListShowsIsKeptOutOfSight) {
  browse();
  answer({{"title", "Stray"}, {"rows", Dict::array()}});
  EXPECT_TRUE(shows(S::t("reading_glasses_settings")));
  EXPECT_EQ(title(), S::t("settings_on_glasses"));
  pass(seconds(20));
  EXPECT_FALSE(shows(failureText()));  // nothing is awaited any more
  EXPECT_TRUE(shows(S::t("reading_glasses_settings")));
}

TEST_F(ScriptedGlassesTest, LosingTheLinkGivesUpTheWaitAndItsReturnAsksForTheOpenScreenAgain) {
  browse();
  answer({{"screens", {{{"id", "SetWifi"}, {"title", "Wi-Fi"}}}}});
  tap("Wi-Fi");
  const std::int64_t token = lastToken();
  radio->dropLink(sim->identifier(), std::string("out of range"));
  pass(milliseconds(100));
  ASSERT_FALSE(companion->isUp());
  EXPECT_TRUE(shows(S::t("glasses_settings_need_link")));
  // The central connects again by itself; the glasses' settings service is silent here, so the
  // test lets the phone in for them.
  sim->clearReceived();
  pass(seconds(3));
  glasses->sendHello();
  pass(ROUND_TRIP);
  ASSERT_TRUE(companion->isUp());
  pass(ROUND_TRIP);
  EXPECT_EQ(lastRequest(), (Dict{{"op", "screen"}, {"screen", "SetWifi"}, {"token", token + 1}}));
  // The reply to the request from before the loss is too late.
  reply({{"token", token}, {"rows", {{{"key", "old"}, {"title", "Old"}}}}});
  EXPECT_FALSE(shows("Old"));
  answer({{"rows", {{{"key", "new"}, {"title", "New"}}}}});
  EXPECT_TRUE(shows("New"));
}

TEST_F(ScriptedGlassesTest, ListEntriesTakeTheirDefaultsAndSymbols) {
  browse();
  answer({{"screens",
           {{{"id", "SetUlvo"}, {"summary", "The assistant"}},
            {{"title", "Nameless"}},
            {{"id", "SetWIFI"}, {"title", "Shouting"}, {"summary", ""}},
            {{"id", "SetBattery"}, {"title", 7}}}}});
  EXPECT_TRUE(shows("SetUlvo"));  // no title: the id
  EXPECT_TRUE(shows("The assistant"));
  EXPECT_TRUE(shows("SetBattery"));  // a title of another type counts as missing
  EXPECT_TRUE(host->find(Query::bySymbol("circle.circle")));
  EXPECT_TRUE(host->find(Query::bySymbol("battery.75percent")));
  EXPECT_EQ(visible(Query::bySymbol("gearshape")).size(), 2u);  // no id, and an id in other letters
  tap("Nameless");
  EXPECT_EQ(lastRequest(), (Dict{{"op", "screen"}, {"screen", ""}, {"token", CfgToken::n}}));
  EXPECT_EQ(title(), "Nameless");
}

TEST(GlassesSettingsSymbols, EveryKnownScreenHasItsSymbol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SetWifi", "wifi"},
      {"SetBluetooth", "dot.radiowaves.left.and.right"},
      {"SetApps", "square.grid.2x2"},
      {"SetDisplay", "sun.max"},
      {"SetSound", "speaker.wave.2"},
      {"SetNotifications", "bell"},
      {"SetUlvo", "circle.circle"},
      {"SetBattery", "battery.75percent"},
      {"SetStorage", "internaldrive"},
      {"SetPrivacy", "hand.raised"},
      {"SetSecurity", "lock"},
      {"SetLanguages", "globe"},
      {"SetAccounts", "person.crop.circle"},
      {"SetAccessibility", "accessibility"},
      {"SetDateTime", "clock"},
      {"SetDeveloper", "hammer"},
      {"SetAbout", "info.circle"},
      {"setwifi", "gearshape"},
      {"", "gearshape"},
      {"SetWifi ", "gearshape"},
  };
  for (const auto& [id, symbol] : cases) {
    EXPECT_EQ(GlassesSettingsView::icon(id), symbol) << id;
    EXPECT_TRUE(SymbolRegistry::codepoint(symbol)) << symbol;
  }
}

TEST(GlassesSettingsValues, EveryJsonValueHasItsTextForm) {
  const std::vector<std::pair<Dict, std::string>> cases = {
      {"Home", "Home"},
      {"", ""},
      {40, "40"},
      {-3, "-3"},
      {40.5, "40.5"},
      {0.5, "0.5"},
      {2.0, "2"},
      {true, "1"},
      {false, "0"},
      {nullptr, ""},
      {18446744073709551615ull, "18446744073709551615"},
      {Dict::array({1, "a"}), "[1,\"a\"]"},
      {Dict{{"a", 1}}, "{\"a\":1}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(GlassesSettingsView::string(&value), text) << value.dump();
  EXPECT_EQ(GlassesSettingsView::string(nullptr), "");
}

// Each kind of row, as the glasses may write it.
TEST_F(ScriptedGlassesTest, RowsShowByTheirKind) {
  browse();
  openScripted(
      {{"rows",
        {
            {{"key", "caps"}, {"title", "Caps"}, {"kind", "toggle"}, {"value", "TRUE"}, {"summary", "Loud"}},
            {{"key", "digit"}, {"title", "Digit"}, {"kind", "toggle"}, {"value", "1"}},
            {{"key", "flag"}, {"kind", "toggle"}, {"value", true}},
            {{"key", "level"}, {"title", "Level"}, {"kind", "choice"}, {"options", {"Low", "High"}}, {"value", 1}},
            {{"key", "rate"}, {"title", "Rate"}, {"kind", "choice"}, {"options", {10, 20}}, {"value", "7"}},
            {{"key", "mode"}, {"title", "Mode"}, {"kind", "choice"}, {"options", {"Calm", "Busy"}}, {"value", "x"}},
            {{"key", "big"}, {"title", "Big"}, {"kind", "slider"}, {"value", "150"}},
            {{"key", "neg"}, {"title", "Neg"}, {"kind", "slider"}, {"value", -3}},
            {{"key", "frac"}, {"title", "Frac"}, {"kind", "slider"}, {"value", 40.5}},
            {{"key", "plus"}, {"title", "Plus"}, {"kind", "slider"}, {"value", "+7"}},
            {{"key", "signs"}, {"title", "Signs"}, {"kind", "slider"}, {"value", "+-5"}},
            {{"key", "serial"}, {"title", "Serial"}, {"value", "UL1-0042"}},
            {{"key", "free"}, {"title", "Free"}, {"kind", "info"}, {"value", ""}, {"summary", "21 GB free"}},
            {{"key", "odd"}, {"title", "Odd"}, {"kind", "gauge"}, {"value", {1, 2}}},
            {{"key", "ping"}, {"title", "Ping"}, {"kind", "action"}, {"summary", "Sends a ping"}},
        }}});
  EXPECT_EQ(valueOf("Caps"), "1");  // "true" in any letters is on
  EXPECT_TRUE(shows("Loud"));
  EXPECT_EQ(valueOf("Digit"), "0");
  EXPECT_EQ(valueOf("flag"), "0");  // a JSON true reads as "1", which is off; no title shows the key
  EXPECT_TRUE(shows("High"));
  EXPECT_TRUE(shows("—"));     // 7 is no option
  EXPECT_TRUE(shows("Calm"));  // no number: the first option
  // 150 starts at the top end, -3 at the bottom one; 40.5 and two signs are no integer and start at 0.
  EXPECT_EQ(sliders(), (std::vector<std::string>{"100%", "0%", "0%", "7%", "0%"}));
  EXPECT_TRUE(shows("UL1-0042"));
  EXPECT_TRUE(shows("21 GB free"));
  EXPECT_TRUE(shows("[1,2]"));
  EXPECT_TRUE(shows("Sends a ping"));
  EXPECT_EQ(visible(Query::byRole(Role::divider)).size(), 14u);
}

TEST_F(ScriptedGlassesTest, AChoiceMarksItsOptionAndSendsThePositionChosen) {
  browse();
  openScripted(
      {{"id", "SetDisplay"},
       {"rows",
        {{{"key", "level"}, {"title", "Level"}, {"kind", "choice"}, {"options", {"Low", "High"}}, {"value", 1}},
         {{"key", "rate"}, {"title", "Rate"}, {"kind", "choice"}, {"options", {10, 20}}, {"value", 0}}}}});
  ASSERT_TRUE(host->tap(Query::byText("High")));
  ASSERT_TRUE(host->hasPresentation());
  // The menu lists the options in order, the chosen one marked.
  EXPECT_EQ(visible(Query::bySymbol("checkmark")).size(), 1u);
  tap("Low");
  // The screen's own id goes with the change, and the face shows it before the glasses answer.
  EXPECT_EQ(lastRequest(),
            (Dict{{"op", "set"}, {"screen", "SetDisplay"}, {"key", "level"}, {"value", "0"}, {"token", CfgToken::n}}));
  EXPECT_TRUE(shows("Low"));
  EXPECT_FALSE(shows("High"));
  // Options written as numbers show as their texts.
  ASSERT_TRUE(host->tap(Query::byText("10")));
  EXPECT_TRUE(shows("20"));
}

TEST_F(ScriptedGlassesTest, PendingValuesLastUntilAReplyOrTheTimeOut) {
  browse();
  const Dict off = {{"rows",
                     {{{"key", "wifi"}, {"title", "Wi-Fi"}, {"kind", "toggle"}, {"value", "false"}},
                      {{"key", "scan"}, {"title", "Scan"}, {"kind", "action"}}}}};
  openScripted(off);
  flip("Wi-Fi");
  EXPECT_EQ(valueOf("Wi-Fi"), "1");
  EXPECT_TRUE(busy());
  pass(seconds(15));
  EXPECT_TRUE(shows(failureText()));
  tap(S::t("try_again"));
  answer(off);
  EXPECT_EQ(valueOf("Wi-Fi"), "0");  // the time-out emptied what was pending

  // The glasses' reply replaces the pending value with theirs.
  flip("Wi-Fi");
  EXPECT_EQ(valueOf("Wi-Fi"), "1");
  answer(off);
  EXPECT_EQ(valueOf("Wi-Fi"), "0");

  // An action sends an empty value and leaves nothing pending.
  tap("Scan");
  EXPECT_EQ(lastRequest(),
            (Dict{{"op", "set"}, {"screen", "SetUlvo"}, {"key", "scan"}, {"value", ""}, {"token", CfgToken::n}}));
  EXPECT_EQ(valueOf("Wi-Fi"), "0");

  // Going back to the list forgets what is pending.
  flip("Wi-Fi");
  back();
  answer({{"screens", {{{"id", "SetUlvo"}, {"title", "Ulvo"}}}}});
  tap("Ulvo");
  answer(off);
  EXPECT_EQ(valueOf("Wi-Fi"), "0");
}

TEST_F(ScriptedGlassesTest, ASliderSendsOnlyWhereTheDragEnds) {
  browse();
  openScripted({{"rows", {{{"key", "volume"}, {"title", "Volume"}, {"kind", "slider"}, {"value", 40}}}}});
  EXPECT_EQ(sliders(), std::vector<std::string>{"40%"});
  sim->clearReceived();
  const Rect track = host->get(Query::byRole(Role::slider)).frame();
  const double y = track.y + track.height / 2;
  ASSERT_TRUE(
      host->drag(Point{track.x + track.width * 0.4, y}, Point{track.x + track.width * 0.75, y}, milliseconds(300), 12));
  pass(ROUND_TRIP);
  ASSERT_EQ(requests().size(), 1u);
  const std::string sent = Wire::text(requests()[0], "value").value_or("");
  EXPECT_GT(std::stoi(sent), 60);
  EXPECT_EQ(sliders(), std::vector<std::string>{sent + "%"});  // pending: the row is made anew at the value sent
  answer({{"rows", {{{"key", "volume"}, {"title", "Volume"}, {"kind", "slider"}, {"value", 55}}}}});
  EXPECT_EQ(sliders(), std::vector<std::string>{"55%"});
  // Dragged past the end, it sends 100, once.
  sim->clearReceived();
  const Rect again = host->get(Query::byRole(Role::slider)).frame();
  ASSERT_TRUE(host->drag(Point{again.x + again.width * 0.55, y}, Point{again.x + again.width + 40, y}));
  pass(ROUND_TRIP);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(Wire::text(requests()[0], "value"), "100");
  // The row the drag came from is gone (made anew at the pending value); the wait is the
  // browser's and still ends in the failure.
  pass(seconds(15));
  EXPECT_TRUE(shows(failureText()));
}

TEST_F(ScriptedGlassesTest, AScreenWithoutRowsSaysThereIsNothingToShow) {
  browse();
  for (const Dict& shown : {Dict{{"rows", Dict::array()}}, Dict{{"title", "Empty"}}, Dict{{"rows", {1, 2}}}}) {
    openScripted(shown);
    EXPECT_TRUE(shows(S::t("nothing_to_show"))) << shown.dump();
    back();
  }
}

}  // namespace
}  // namespace tavro
