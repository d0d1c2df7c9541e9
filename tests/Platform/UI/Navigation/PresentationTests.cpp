/*
 * Drives sheets, a confirmation dialog, an alert and the global presentation through a headless
 * host, and checks what closing them leaves behind. Handlers push words into a log owned by the
 * test, while the presenting views show their state as text found by id, so a test sees both the
 * order of events and whether a binding was written back. A virtual clock is made before the host,
 * and a test moves time on by advancing the host. With animations settled, outcomes are checked
 * straight after a tap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Observe/Published.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using std::chrono::milliseconds;
using Log = std::vector<std::string>;

struct Session : ObservableObject {
  Published<std::string> name{this, "Ulvo One"};
};

// The picker sheet's shape: a list in a stack of its own, a close button that dismisses, and a
// confirmation dialog whose destructive action dismisses the sheet.
struct Picker : View<Picker> {
  // Points at the test's log, which has to outlive the host, since the handlers write through it
  // even while the sheet is going away.
  Log* log = nullptr;
  EnvironmentObject<Session> session;
  Environment<&EnvironmentValues::dismiss> dismiss;
  State<bool> confirm{false};
  explicit Picker(Log& l) : log(&l) {}
  Element body() const {
    return NavigationStack(
               List({Section("Glasses", {Button(session->name(),
                                                [this] {
                                                  // Logged before dismissing, so "picked" comes ahead
                                                  // of the "sheet disappear" that the dismissal brings
                                                  // about.
                                                  log->push_back("picked");
                                                  dismiss();
                                                })}),
                     Section({Button("Unbind", ButtonRole::destructive, [this] { confirm = true; })})})
                   .navigationTitle("Find")
                   .navigationBarTitleDisplayMode(TitleDisplayMode::inlined)
                   .toolbar({ToolbarItem{ToolbarPlacement::cancellationAction, Button("Close", [this] { dismiss(); })}})
                   .confirmationDialog("Unbind?", confirm.binding(), Visibility::visible,
                                       {Button("Unbind", ButtonRole::destructive,
                                               [this] {
                                                 log->push_back("unbound");
                                                 dismiss();
                                               }),
                                        Button("Cancel", ButtonRole::cancel, [this] { log->push_back("kept"); })}))
        .onAppear([this] { log->push_back("sheet appear"); })
        .onDisappear([this] { log->push_back("sheet disappear"); });
  }
};

struct Gate : View<Gate> {
  Log* log = nullptr;
  // The one flag behind the sheet: the tap sets it, and every way of closing has to write it back
  // to false through the binding, or the text below would go on reading "flag on".
  State<bool> showPair{false};
  explicit Gate(Log& l) : log(&l) {}
  Element body() const {
    return VStack({Text(*showPair ? "flag on" : "flag off").id("flag"),
                   Text("Pair").onTapGesture([this] { showPair = true; }), Spacer()})
        .onAppear([this] { log->push_back("gate appear"); })
        .onDisappear([this] { log->push_back("gate disappear"); })
        .sheet(showPair.binding(), [this] { return Picker(*log); });
  }
};

struct Fixture {
  test::ScopedVirtualClock clock;
  Session session;
  Log log;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the log is
  // ready when Gate takes its address, and the host goes before the log, session and clock it
  // uses.
  HeadlessHost host{Gate(log)};
  Fixture() {
    host.environmentObject(session);
    host.settleAnimations();
    host.update();
    // Drops the "gate appear" of the first build, so that a later one would stand out as a fault
    // of the closing.
    log.clear();
  }
  std::string flag() { return host.get(Query::byId("flag")).text(); }
};

TEST(UiPresentation, ClosingASheetInAnyWayResetsItsFlagAndGivesItsPresenterNoAppear) {
  Fixture f;
  auto& host = f.host;
  struct Way {
    const char* name;
    std::function<void(HeadlessHost&)> close;
    Log log;
  };
  const std::vector<Way> ways = {
      {"its close button", [](HeadlessHost& h) { h.tap(Query::byText("Close")); }, {}},
      {"a pick", [](HeadlessHost& h) { h.tap(Query::byText("Ulvo One")); }, {"picked"}},
      {"the host's dismissal", [](HeadlessHost& h) { h.dismissPresentation(); }, {}},
      {"a swipe down",
       [](HeadlessHost& h) {
         h.drag(Point{195, 300}, Point{195, 700});
       },
       {}},
      {"the dialog's destructive action",
       [](HeadlessHost& h) {
         h.tap(Query::byText("Unbind"));
         // The row that opened the dialog carries the same text as the dialog's button, so the
         // last match is taken; tapping the row would only set confirm again and log nothing.
         auto buttons = h.findAll(Query::byText("Unbind"));
         h.tap(buttons.back());
       },
       {"unbound"}},
  };
  // All ways share one host, so each round also shows that the sheet can be presented again after
  // the close before it.
  for (const auto& way : ways) {
    host.tap(Query::byText("Pair"));
    ASSERT_TRUE(host.hasPresentation()) << way.name;
    EXPECT_EQ(f.flag(), "flag on");
    // The presented sheet reads the presenter's environment object.
    EXPECT_TRUE(host.find(Query::byText("Ulvo One"))) << way.name;
    // Forgets "sheet appear", leaving only what the closing itself logs: for a pick that is
    // "picked", then "sheet disappear".
    f.log.clear();
    way.close(host);
    EXPECT_FALSE(host.hasPresentation()) << way.name;
    EXPECT_EQ(f.flag(), "flag off") << way.name;
    Log want = way.log;
    want.push_back("sheet disappear");
    EXPECT_EQ(f.log, want) << way.name;  // and no "gate appear"
  }
  // The dialog's cancel closes the dialog only.
  host.tap(Query::byText("Pair"));
  host.tap(Query::byText("Unbind"));
  host.tap(Query::byText("Cancel"));
  EXPECT_TRUE(host.hasPresentation());
  EXPECT_TRUE(host.find(Query::byText("Close")));
  EXPECT_FALSE(host.find(Query::byText("Unbind?")));
}

// Its presenter goes a second after the sheet came, as a screen popped beneath a sheet would.
struct Holder : View<Holder> {
  // Whether the presenter is in the tree; the sheet itself hangs on the other flag.
  State<bool> shown{true};
  State<bool> presented{false};
  Element body() const {
    // The sheet is attached to the text inside the conditional, while its flag belongs to Holder.
    // The flag therefore outlives the presenter, and the test can still read that it was reset.
    Element presenter = Text("presenter").sheet(presented.binding(), [] { return Text("in the sheet"); });
    return VStack({If(*shown, presenter), Text(*presented ? "on" : "off").id("flag"), Text("show").onTapGesture([this] {
                     presented = true;
                     spawn([this]() -> Task {
                       co_await sleep(std::chrono::seconds(1));
                       shown = false;
                     });
                   })});
  }
};

TEST(UiPresentation, ASheetClosesWithItsPresenter) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Holder()};
  host.settleAnimations();
  host.tap(Query::byText("show"));
  ASSERT_TRUE(host.find(Query::byText("in the sheet")));
  EXPECT_EQ(host.get(Query::byId("flag")).text(), "on");
  // Everything beneath a sheet is out of reach while it is shown.
  EXPECT_FALSE(host.tap(Query::byText("presenter")));
  // Ends the task's sleep: shown turns false, the presenter leaves the tree, and the sheet must go
  // with it and write its flag back, though nobody dismissed it.
  host.advance(std::chrono::seconds(1));
  EXPECT_FALSE(host.hasPresentation());
  EXPECT_FALSE(host.find(Query::byText("in the sheet")));
  EXPECT_EQ(host.get(Query::byId("flag")).text(), "off");
}

// An alert bound to an optional value: its buttons run their actions while the value is still
// set, then the alert closes (and the binding writes false).
struct Power : View<Power> {
  Log* log = nullptr;
  State<std::optional<std::string>> ask;
  explicit Power(Log& l) : log(&l) {}
  Element body() const {
    // Derives a flag from the optional: it reads true while a value is set, and writing false
    // clears the value. Writing true does nothing, as there is no string to store.
    Binding<bool> shown([this] { return ask->has_value(); },
                        [this](bool v) {
                          if (!v) ask = std::nullopt;
                        });
    return VStack({Text("Restart").onTapGesture([this] { ask = std::string("restart"); }),
                   Text(ask->value_or("none")).id("ask"), Spacer()})
        .alert(*ask == "restart" ? "Restart the glasses?" : "Power off?", shown,
               {Button("Restart", ButtonRole::destructive,
                       [this] {
                         // The value is read before it is cleared; in the other order the log
                         // would say "sent nothing".
                         log->push_back("sent " + ask->value_or("nothing"));
                         ask = std::nullopt;
                       }),
                Button("Cancel", ButtonRole::cancel, [this] { ask = std::nullopt; })},
               std::string("The glasses start again."));
  }
};

TEST(UiPresentation, AnAlertsDestructiveButtonRunsItsAction) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Power(log)};
  host.settleAnimations();
  host.tap(Query::byText("Restart"));
  ASSERT_TRUE(host.find(Query::byText("Restart the glasses?")));
  EXPECT_TRUE(host.find(Query::byText("The glasses start again.")));
  // Two buttons side by side, the cancel one first.
  auto cancel = host.get(Query::byText("Cancel")).frame();
  // The text beneath the alert also reads "Restart", so the alert's button is the last match.
  auto restarts = host.findAll(Query::byText("Restart"));
  Rect destructive = restarts.back().frame();
  EXPECT_LT(cancel.midX(), destructive.midX());
  EXPECT_NEAR(cancel.midY(), destructive.midY(), 1);
  EXPECT_EQ(restarts.back().foreground(), Color::dynamic(0xFF3B30, 0xFF453A));
  host.tap(restarts.back());
  EXPECT_EQ(log, (Log{"sent restart"}));
  EXPECT_FALSE(host.hasPresentation());
  EXPECT_EQ(host.get(Query::byId("ask")).text(), "none");

  host.tap(Query::byText("Restart"));
  host.tap(Query::byText("Cancel"));
  // Unchanged since the first round: cancelling clears the value without sending.
  EXPECT_EQ(log, (Log{"sent restart"}));
  EXPECT_FALSE(host.hasPresentation());
}

// The cast viewer: shown over everything, by nobody's view.
TEST(UiPresentation, TheGlobalPresentationLiesOverEverything) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Gate(log)};
  Session session;
  host.environmentObject(session);
  host.settleAnimations();
  host.tap(Query::byText("Pair"));
  // Presented through a static call and not through the host, so the test has to dismiss it
  // itself.
  GlobalPresentation::present(Text("the glasses' screen").onTapGesture([&log] { log.push_back("viewer tapped"); }));
  EXPECT_TRUE(GlobalPresentation::isPresented());
  EXPECT_TRUE(host.tap(Query::byText("the glasses' screen")));
  EXPECT_FALSE(host.tap(Query::byText("Close")));  // the sheet lies beneath it
  GlobalPresentation::dismiss();
  EXPECT_FALSE(GlobalPresentation::isPresented());
  EXPECT_FALSE(host.find(Query::byText("the glasses' screen")));
  EXPECT_TRUE(host.tap(Query::byText("Close")));
  // The log was not cleared here, so it starts with the first build; the refused tap on the
  // covered "Close" adds nothing between the last two entries.
  EXPECT_EQ(log, (Log{"gate appear", "sheet appear", "viewer tapped", "sheet disappear"}));
}

// Presenting slides the sheet up and closing slides it down; the sheet's content disappears as
// its way out begins.
TEST(UiPresentation, ASheetSlidesInAndOutOnTheClock) {
  Fixture f;
  auto& host = f.host;
  // Undoes the fixture's settling, so that the slides take time on the clock.
  host.settleAnimations(false);
  host.tap(Query::byText("Pair"));
  Rect top = host.get(Query::byText("Ulvo One")).frame();
  RenderedImage start = host.render(Appearance::light, 1);
  host.advance(milliseconds(100));
  RenderedImage moving = host.render(Appearance::light, 1);
  host.advance(std::chrono::seconds(1));
  RenderedImage settled = host.render(Appearance::light, 1);
  // Where the row ends up, the sheet's white arrives only at the end.
  Point probe{10, top.midY()};
  EXPECT_NE(start.pixel(probe), settled.pixel(probe));
  EXPECT_TRUE(host.tree().isAnimating() == false);
  (void)moving;
  f.log.clear();
  host.tap(Query::byText("Close"));
  // Checked before the clock moves: the content has already disappeared while the sheet is still
  // sliding out.
  EXPECT_EQ(f.log, (Log{"sheet disappear"}));
  EXPECT_TRUE(host.tree().isAnimating());
  host.advance(std::chrono::seconds(1));
  host.render(Appearance::light, 1);
  EXPECT_FALSE(host.tree().isAnimating());
}

}  // namespace
}  // namespace tavro::ui
