/*
 * Drives buttons, toggles, sliders, pickers, menus, share links, progress views and list rows with
 * simulated touches in a headless host, then checks frames, texts, pixels and accessibility
 * elements. Input goes in through calls such as tap, drag and touch. Control callbacks append to a
 * Log or write a State, and the test reads these back along with the tree. Logs and States the
 * test owns are declared before the host, because closures and bindings inside the views refer to
 * them and locals are destroyed in reverse order. Each test installs its virtual clock first, so
 * the passing of time is stepped by the test, not waited for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "LogLines.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Pasteboard.h"
#include "Platform/System/Share.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ScopedService.h"
#include "TestClock.h"
#include "TestHome.h"
#include "UiTestSupport.h"

namespace tavro::ui {
namespace {

using Log = std::vector<std::string>;

// A style that shows whether its button is held: the app's press-scale face is built this way.
struct Squeeze final : ButtonStyle {
  // Turns the press state into text under the id "state", so a test can read whether the button is
  // held without looking at pixels or at the scale.
  Element makeBody(const ButtonStyleConfiguration& c) const override {
    return c.label.scaleEffect(c.isPressed ? 0.96 : 1)
        .animation(Animation::spring(0.2, 0), c.isPressed)
        .overlay(Text(c.isPressed ? "pressed" : "idle").id("state"));
  }
};

// The action keeps a reference to the log, so the log has to outlive any host built from this
// element. The Spacer fills the height below the button, which leaves room for touches that land
// outside it.
Element buttonAt(Log& log, bool disabled = false) {
  return VStack(
      {Button([&log] { log.push_back("pressed"); }, Text("Press me").padding(20).background(Color::hex(0xDDDDDD)))
           .buttonStyle(Squeeze())
           .disabled(disabled)
           .id("button"),
       Spacer()});
}

TEST(UiControls, AButtonActsOnlyWhenThePressEndsInsideIt) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(buttonAt(log));
  // Measured once, before any touch, and reused for every touch below, so the points do not depend
  // on how the held face is scaled.
  Rect b = host.get(Query::byRole(Role::button)).frame();
  host.touch(0, b.center(), TouchPhase::began);
  EXPECT_EQ(host.get(Query::byId("state")).text(), "pressed");
  // Out of the button the press lets go, back in it holds again; released outside: nothing.
  host.touch(0, {b.center().x, b.maxY() + 40}, TouchPhase::moved);
  EXPECT_EQ(host.get(Query::byId("state")).text(), "idle");
  host.touch(0, b.center(), TouchPhase::moved);
  EXPECT_EQ(host.get(Query::byId("state")).text(), "pressed");
  host.touch(0, {b.center().x, b.maxY() + 40}, TouchPhase::moved);
  // The press ends at the same outside point it last moved to. Having begun inside is not enough
  // to act, even after leaving and coming back once.
  host.touch(0, {b.center().x, b.maxY() + 40}, TouchPhase::ended);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(host.get(Query::byId("state")).text(), "idle");

  // The abandoned press must leave nothing behind: an ordinary tap straight after it still acts,
  // exactly once.
  EXPECT_TRUE(host.tap(Query::byRole(Role::button)));
  EXPECT_EQ(log, (Log{"pressed"}));
  // A press cancelled (the window lost focus) does nothing either.
  host.touch(0, b.center(), TouchPhase::began);
  // The finger is still down for the test, so the ended phase that follows arrives for a press the
  // tree has already dropped. The log keeps just the entry from the tap above.
  host.tree().cancelTouches();
  host.touch(0, b.center(), TouchPhase::ended);
  EXPECT_EQ(log, (Log{"pressed"}));
  EXPECT_EQ(host.get(Query::byId("state")).text(), "idle");
}

// The toggle, slider and picker have no disabled flag of their own and must inherit it from the
// stack around them; the button is disabled both by itself and by the stack. Each input would
// leave a trace if it got through: a log entry or a changed State.
TEST(UiControls, DisabledControlsIgnoreInput) {
  test::ScopedVirtualClock clock;
  Log log;
  State<bool> flag{false};
  State<double> level{50.0};
  State<std::string> choice{std::string("auto")};
  HeadlessHost host(
      VStack({
                 buttonAt(log, true),
                 Toggle("Switch", flag.binding()).id("toggle"),
                 Slider(level.binding(), 0, 100, 1, [&log](bool) { log.push_back("editing"); }).id("slider"),
                 SegmentedPicker("", choice.binding(), {{"Auto", std::string("auto")}, {"Phone", std::string("phone")}})
                     .id("picker"),
             })
          .disabled(true)
          .padding(20));
  host.tap(Query::byRole(Role::button));
  host.tap(Query::byId("toggle"));
  // On a live slider this would move the value away from 50 and log "editing", so both the level
  // and the empty log guard against it.
  host.drag(Query::byRole(Role::slider), {100, 0});
  host.tap(Query::byText("Phone"));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(*flag);
  EXPECT_EQ(*level, 50.0);
  EXPECT_EQ(*choice, "auto");
  EXPECT_FALSE(host.get(Query::byId("toggle")).isEnabled());
}

// The app's percent slider commits once, with the final whole value, when the drag ends.
struct Percent : View<Percent> {
  Log* log = nullptr;
  State<double> value{50.0};
  explicit Percent(Log& l) : log(&l) {}
  Element body() const {
    return VStack({Text(std::to_string(int(*value)) + "%").id("pct"),
                   Slider(value.binding(), 0, 100, 1,
                          [this](bool editing) {
                            // Reads the State, not a value handed over, so the slider must have
                            // written its last step before it reports that editing ended. A call
                            // with true logs nothing.
                            if (!editing) log->push_back("commit " + std::to_string(int(*value)));
                          })
                       .frame(FixedFrame{.width = 300})
                       .id("slider")})
        .padding(20);
  }
};

TEST(UiControls, ASliderDraggedFrom50To80CommitsOnce) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Percent(log)};
  Rect f = host.get(Query::byRole(Role::slider)).frame();
  const double track = f.width - 28;  // the thumb's centre runs inside its half-width
  // The middle of the track is value 50, where the thumb stands at the start. With a frame 300
  // wide the track is 272, so the thumb's centre is 14 + 136 = 150 from the left edge.
  Point thumb{f.x + 14 + 0.5 * track, f.midY()};
  host.touch(0, thumb, TouchPhase::began);
  // Six moves of 5 percent of the track each add 30 percent, taking 50 to 80. The label follows
  // the drag while the commit waits for the release.
  for (int i = 1; i <= 6; ++i) {
    host.touch(0, {thumb.x + track * 0.05 * i, thumb.y}, TouchPhase::moved);
    EXPECT_TRUE(log.empty()) << "committed during the drag";
  }
  EXPECT_EQ(host.get(Query::byId("pct")).text(), "80%");
  host.touch(0, {thumb.x + track * 0.3, thumb.y}, TouchPhase::ended);
  EXPECT_EQ(log, (Log{"commit 80"}));
  // A drag that starts off the thumb (here in the middle) puts the value under the finger; only
  // whole steps are written, and a drag past the end stops at it.
  host.drag(Query::byRole(Role::slider), {track * 0.123, 0});
  // The drag begins in the middle, at 50, and covers 12.3 percent of the track, so 62.3 lands on
  // the whole step 62. Had it counted from the old value of 80, it would read 92.
  EXPECT_EQ(host.get(Query::byId("pct")).text(), "62%");
  host.drag(Query::byRole(Role::slider), {400, 0});
  // From the middle about half the track is left, far less than 400 points, so the value is held
  // at the upper bound.
  EXPECT_EQ(host.get(Query::byId("pct")).text(), "100%");
  EXPECT_EQ(log, (Log{"commit 80", "commit 62", "commit 100"}));
}

TEST(UiControls, ATogglesAndPickersWriteTheirBindings) {
  test::ScopedVirtualClock clock;
  State<bool> on{false};
  State<std::string> runOn{std::string("auto")};
  HeadlessHost host(
      VStack({Toggle("Auto brightness", on.binding()), SegmentedPicker("", runOn.binding(),
                                                                       {{"Auto", std::string("auto")},
                                                                        {"Glasses", std::string("glasses")},
                                                                        {"Phone", std::string("phone")}})})
          .padding(20));
  // The first tap aims at the label's text and the second at the control by its role; both must
  // flip the same binding, so the flag ends where it began.
  host.tap(Query::byText("Auto brightness"));
  EXPECT_TRUE(*on);
  host.tap(Query::byRole(Role::toggle));
  EXPECT_FALSE(*on);
  // The query uses the title shown, but the binding receives the value paired with it: "phone",
  // not "Phone".
  host.tap(Query::byText("Phone"));
  EXPECT_EQ(*runOn, "phone");
  host.tap(Query::byText("Glasses"));
  EXPECT_EQ(*runOn, "glasses");
}

// Toggles, sliders, spinners and links draw in the environment's tint unless given their own.
TEST(UiControls, ControlsTakeTheEnvironmentsTint) {
  test::ScopedVirtualClock clock;
  const Color tint = Color::hex(0xD24E00);
  State<bool> on{true};
  State<double> level{100.0};
  HeadlessHost host(VStack(0, {Toggle("", on.binding()).id("toggle"),
                               Slider(level.binding(), 0, 100).frame(FixedFrame{.width = 200}).id("slider"),
                               Button("Link", [] {}).id("link")})
                        .tint(tint)
                        .padding(20),
                    {300, 300}, {});
  // The pixels below are compared with a fixed colour, so nothing may still be on its way to it.
  host.settleAnimations();
  RenderedImage image = host.render(Appearance::light, 2);
  Rect toggle = host.get(Query::byRole(Role::toggle)).frame();
  Rect slider = host.get(Query::byRole(Role::slider)).frame();
  // Compares red (0xD2 / 255, about 0.82) and green (0x4E / 255, about 0.31) with a tolerance of
  // 0.02. Blue is not looked at.
  auto near = [&](Rgba p) { return std::abs(p.r - 0xD2 / 255.0) < 0.02 && std::abs(p.g - 0x4E / 255.0) < 0.02; };
  EXPECT_TRUE(near(image.pixel({toggle.maxX() - 46, toggle.midY()}))) << "the switch's track";
  // The level is 100 of 100, so the fill covers this point near the left end; a low value would
  // leave it on the bare track.
  EXPECT_TRUE(near(image.pixel({slider.x + 40, slider.midY()}))) << "the slider's fill";
  EXPECT_EQ(host.get(Query::byText("Link")).foreground(), tint);
}

// The glasses settings' choice row: a pop-up menu over the options, the current one checked.
struct Chooser : View<Chooser> {
  std::vector<std::string> options{"Low", "High"};
  // An index into options. The body uses it without a check, so it must stay within the list; it
  // starts at "High".
  State<int> current{1};
  Element body() const {
    Elements items;
    for (int i = 0; i < int(options.size()); ++i) {
      // Captures i by value because the action runs long after the loop has ended; a reference
      // would dangle.
      auto pick = [this, i] { current = i; };
      items.push_back(i == *current ? Element(Button(Label(options[std::size_t(i)], "checkmark"), pick))
                                    : Element(Button(options[std::size_t(i)], pick)));
    }
    return VStack({Menu(items, Text("face " + options[std::size_t(*current)]).id("face")), Spacer()});
  }
};

TEST(UiControls, AMenuShowsItsOptionsWithACheckmarkAndRunsTheChosenOne) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Chooser()};
  host.tap(Query::byId("face"));
  ASSERT_TRUE(host.hasPresentation());
  auto mark = host.get(Query::bySymbol("checkmark"));
  auto high = host.get(Query::byText("High"));
  // Just one row gets a checkmark, so sharing a vertical centre with "High" shows that it marks
  // the current option.
  EXPECT_NEAR(mark.frame().midY(), high.frame().midY(), 1);
  host.tap(Query::byText("Low"));
  EXPECT_FALSE(host.hasPresentation());
  EXPECT_EQ(host.get(Query::byId("face")).text(), "face Low");
  // A tap outside closes the menu and chooses nothing.
  host.tap(Query::byId("face"));
  // This point has to miss the open menu, otherwise the tap could choose a row instead of closing
  // it.
  host.tap(Point{5, 800});
  EXPECT_FALSE(host.hasPresentation());
  EXPECT_EQ(host.get(Query::byId("face")).text(), "face Low");
}

TEST(UiControls, AContextMenuOpensOnAPressAndHoldAndOnlyWithItems) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(
      VStack({Text("Model").padding(20).contextMenu({Button(
                  Label("Delete", "trash"), [&log] { log.push_back("delete"); }, ButtonRole::destructive)}),
              Text("Empty").padding(20).contextMenu({}), Spacer()}));
  host.tap(Query::byText("Model"));
  EXPECT_FALSE(host.hasPresentation()) << "a tap is no long press";
  // An empty item list must not bring up an empty menu, even for the gesture that opens one.
  host.longPress(Query::byText("Empty"));
  EXPECT_FALSE(host.hasPresentation());
  host.longPress(Query::byText("Model"));
  ASSERT_TRUE(host.hasPresentation());
  EXPECT_TRUE(host.find(Query::bySymbol("trash")));
  host.tap(Query::byText("Delete"));
  EXPECT_EQ(log, (Log{"delete"}));
  EXPECT_FALSE(host.hasPresentation());
}

TEST(UiControls, AShareLinkHandsItsTextToTheShareSheet) {
  test::ScopedVirtualClock clock;
  test::ScopedService<Share, RecordingShare> share;
  HeadlessHost host(VStack({ShareLink("the report", "Subject", "Message", Image::system("square.and.arrow.up")),
                            ShareLink("off", "s", "m", Text("disabled")).disabled(true), Spacer()}));
  host.tap(Query::bySymbol("square.and.arrow.up"));
  host.tap(Query::byText("disabled"));
  // Comparing the whole list also covers the disabled link: had its tap gone through, there would
  // be a second item.
  EXPECT_EQ(share->items(), (std::vector<ShareItem>{{"the report", "Subject", "Message"}}));
}

// The desktop's share sheet opens no window: the button itself says where the text went, above
// itself, for two seconds, and the log keeps it.
TEST(UiControls, AfterEachShareTheButtonSaysWhereTheTextWent) {
  test::ScopedVirtualClock clock;
  // The test expects exactly one file in the documents folder after one share, so it needs a home
  // of its own that starts without any.
  test::ScopedAppHome home;
  HeadlessHost host(VStack({Spacer(300), ShareLink("the report", "Subject", "Message", Text("Share")), Spacer()}));
  // With animations settled the callout comes and goes at once, so the checks to the millisecond
  // below are not blurred by a fade. The 300 points above the button give the callout room.
  host.settleAnimations();
  host.update();
  ASSERT_TRUE(host.tap(Query::byText("Share")));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(AppPaths::documents())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // Builds the expected sentence from the same string key and the path of the file just written,
  // so it holds whatever the folder or file is called.
  const std::string said = S::t("saved_to", files[0].string());
  auto callout = host.find(Query::byText(said));
  ASSERT_TRUE(callout) << host.dump();
  const Rect button = host.get(Query::byText("Share")).frame();
  EXPECT_LE(callout->frame().maxY(), button.y);
  EXPECT_GE(callout->frame().x, 0);
  EXPECT_LE(callout->frame().maxX(), host.tree().size().width);
  const auto logged = test::logLinesOf("UI");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "I " + said), logged.end());
  // Checks both sides of the limit: one millisecond short of it the callout still stands, and the
  // next millisecond removes it.
  host.advance(ShareLink::CALLOUT_TIME - std::chrono::milliseconds(1));
  EXPECT_TRUE(host.find(Query::byText(said)));
  host.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(host.find(Query::byText(said)));

  // A share that cannot be offered says so the same way.
  test::ScopedService<Share, RecordingShare> refusing;
  // The host was built before this service was put in place, so the link has to look up the share
  // service when it is tapped, not when it is created.
  refusing->setRefuses(true);
  ASSERT_TRUE(host.tap(Query::byText("Share")));
  EXPECT_TRUE(host.find(Query::byText(S::t("could_not_save_the_text"))));
  host.advance(ShareLink::CALLOUT_TIME);
  EXPECT_FALSE(host.find(Query::byText(S::t("could_not_save_the_text"))));
}

// A spinner keeps the window drawing for as long as it is shown, and no longer.
struct Busy : View<Busy> {
  State<bool> busy{true};
  Element body() const {
    return VStack({If(*busy, ProgressView()), ProgressView(0.25).frame(FixedFrame{.width = 100}),
                   Text("done").onTapGesture([this] { busy = false; })});
  }
};

TEST(UiControls, ASpinnerAnimatesWhileItIsShown) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Busy()};
  host.render();
  EXPECT_TRUE(host.tree().isAnimating());
  host.tap(Query::byText("done"));
  host.settleAnimations();  // the spinner's fade
  host.render();
  EXPECT_FALSE(host.tree().isAnimating());
  auto bars = host.findAll(Query::byRole(Role::progress));
  // The bar with a fixed value remains after the spinner has gone, and it must not keep the tree
  // animating by itself.
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].node().child(1)->frame().width, 25);  // the filled part of a quarter
}

// A button row of a list lights up across the row while it is held, and acts when let go.
TEST(UiControls, AListRowThatIsAButtonLightsUpWhilePressed) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(List({Section("Nearby", {Button("Ulvo One", [&log] { log.push_back("one"); })})}), {390, 400}, {});
  Rect row = host.get(Query::byRole(Role::button)).frame();
  EXPECT_GT(row.width, 300) << "the button spans the row";
  Point far{row.maxX() - 10, row.midY()};  // well right of the title
  Rgba idle = host.render(Appearance::light, 1).pixel(far);
  host.touch(0, far, TouchPhase::began);
  Rgba held = host.render(Appearance::light, 1).pixel(far);
  // Compares against the idle pixel taken at the same spot, not a fixed colour. The test does not
  // advance the clock between the touch and the render, so the highlight must show at once, and
  // vanish as promptly on release.
  EXPECT_LT(held.r, idle.r - 0.05);
  host.touch(0, far, TouchPhase::ended);
  EXPECT_EQ(log, (Log{"one"}));
  EXPECT_NEAR(host.render(Appearance::light, 1).pixel(far).r, idle.r, 0.01);
}

TEST(UiAccessibility, TheHostReadsWhatAssistiveTechnologiesSee) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(VStack({
      // A deck key: one element, a button, whose default action acts once.
      Text("↑")
          .padding(10)
          .gesture(DragGesture(0))
          .accessibilityElement()
          .accessibilityLabel("Up")
          .accessibilityAddTraits(AccessibilityTraits::isButton)
          .accessibilityAction([&log] { log.push_back("up"); }),
      // The tour's dots: a single element with a label of its own.
      HStack({Circle().frame(8, 8), Circle().frame(8, 8)}).accessibilityElement().accessibilityLabel("Step 1 of 6"),
      // A button reads its label's texts together.
      Button([&log] { log.push_back("pill"); }, HStack({Circle().frame(8, 8), Text("Connected"), Text("to Ulvo")})),
      // The keyboard mirror is no element at all.
      Text("hidden mirror").accessibilityHidden(true),
      Text("plain"),
  }));
  std::vector<std::string> labels;
  for (const auto& e : host.accessibilityElements()) labels.push_back(e.label);
  // One comparison covers order, merging and hiding: the button's two texts are joined with a
  // comma, its circle adds nothing, and the hidden text has no entry.
  EXPECT_EQ(labels, (std::vector<std::string>{"Up", "Step 1 of 6", "Connected, to Ulvo", "plain"}));
  auto up = host.accessibilityElement("Up");
  ASSERT_TRUE(up);
  EXPECT_TRUE(has(up->traits, AccessibilityTraits::isButton));
  EXPECT_TRUE(host.activate("Up"));
  EXPECT_TRUE(host.activate("Connected, to Ulvo"));
  // Plain text has no action to run, so activating it reports false and leaves the log with the
  // two entries made before.
  EXPECT_FALSE(host.activate("plain"));
  EXPECT_EQ(log, (Log{"up", "pill"}));
}

}  // namespace
}  // namespace tavro::ui
