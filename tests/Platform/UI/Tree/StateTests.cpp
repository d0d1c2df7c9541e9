#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Observe/Published.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/System/Application.h"
#include "Platform/System/UrlOpener.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ScopedService.h"
#include "TestClock.h"
#include "TestHome.h"

namespace tavro::ui {
namespace {

// A view with state of its own: a tap counts, the text shows name and count.
struct Tally : View<Tally> {
  std::string name;
  State<int> taps{0};
  explicit Tally(std::string n) : name(std::move(n)) {}
  Element body() const {
    return Text(name + ":" + std::to_string(*taps)).id("tally").onTapGesture([this] { taps = *taps + 1; });
  }
};

std::string tallyText(HeadlessHost& host) {
  return host.get(Query::byId("tally")).text();
}

// Holds a Tally and offers buttons that rebuild it with new inputs, give it a new identity,
// show something before it, or swap it for a view of another branch.
struct Holder : View<Holder> {
  State<int> generation{0};
  State<int> identity{0};
  State<bool> extra{false};
  State<bool> otherBranch{false};
  Element body() const {
    return VStack({
        If(*extra, Text("extra")),
        If(*otherBranch, Tally("other"), Tally("g" + std::to_string(*generation))).id(*identity),
        Text("rebuild").onTapGesture([this] { generation = *generation + 1; }),
        Text("renew").onTapGesture([this] { identity = *identity + 1; }),
        Text("insert").onTapGesture([this] { extra = !*extra; }),
        Text("swap").onTapGesture([this] { otherBranch = !*otherBranch; }),
    });
  }
};

TEST(UiState, StateFollowsIdentityNotRebuilds) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Holder()};
  host.tap(Query::byId("tally"));
  host.tap(Query::byId("tally"));
  EXPECT_EQ(tallyText(host), "g0:2");

  // The parent rebuilds the same view at the same place with a new input: the count stays.
  host.tap(Query::byText("rebuild"));
  EXPECT_EQ(tallyText(host), "g1:2");
  // A view shown before it does not move it to another place.
  host.tap(Query::byText("insert"));
  ASSERT_TRUE(host.find(Query::byText("extra")));
  EXPECT_EQ(tallyText(host), "g1:2");

  // A new id makes it another view: fresh state.
  host.tap(Query::byText("renew"));
  EXPECT_EQ(tallyText(host), "g1:0");

  // The other branch of a conditional is another view even of the same type, and coming back
  // starts afresh too.
  host.tap(Query::byId("tally"));
  host.tap(Query::byText("swap"));
  EXPECT_EQ(tallyText(host), "other:0");
  host.tap(Query::byText("swap"));
  EXPECT_EQ(tallyText(host), "g1:0");
}

struct Row : View<Row> {
  std::string item;
  State<int> taps{0};
  explicit Row(std::string i) : item(std::move(i)) {}
  Element body() const {
    return Text(item + "=" + std::to_string(*taps)).onTapGesture([this] { taps = *taps + 1; });
  }
};

struct Rows : View<Rows> {
  State<std::vector<std::string>> items{std::vector<std::string>{"a", "b", "c"}};
  Element body() const {
    return VStack({
        ForEach(
            *items, [](const std::string& s) { return s; }, [](const std::string& s) { return Row(s); }),
        Text("reverse").onTapGesture([this] { items.modify([](auto& v) { std::reverse(v.begin(), v.end()); }); }),
        Text("drop b").onTapGesture([this] { items.modify([](auto& v) { std::erase(v, "b"); }); }),
    });
  }
};

TEST(UiState, ItemsKeepTheirStateWhenTheListChangesOrder) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Rows()};
  host.tap(Query::byText("b=0"));
  host.tap(Query::byText("c=0"));
  host.tap(Query::byText("c=1"));
  host.tap(Query::byText("reverse"));
  auto texts = NodeRef(host.root()).texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
            (std::vector<std::string>{"c=2", "b=1", "a=0"}));
  host.tap(Query::byText("drop b"));
  texts = NodeRef(host.root()).texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2), (std::vector<std::string>{"c=2", "a=0"}));
}

// Lists of a few items and of many (children are matched to the views they were before in two
// ways, by size): each item's state follows it through a reversal, a removal and an insertion.
struct EditedRows : View<EditedRows> {
  State<std::vector<std::string>> items;
  explicit EditedRows(std::vector<std::string> initial) : items(std::move(initial)) {}
  Element body() const {
    return VStack({
        ForEach(
            *items, [](const std::string& s) { return s; }, [](const std::string& s) { return Row(s); }),
        Text("reverse").onTapGesture([this] { items.modify([](auto& v) { std::reverse(v.begin(), v.end()); }); }),
        Text("drop b").onTapGesture([this] { items.modify([](auto& v) { std::erase(v, "b"); }); }),
        Text("z first").onTapGesture([this] { items.modify([](auto& v) { v.insert(v.begin(), "z"); }); }),
    });
  }
};

TEST(UiState, ItemsOfShortAndLongListsKeepTheirStateThroughEdits) {
  for (int n : {3, 8, 9, 12}) {
    SCOPED_TRACE(std::to_string(n) + " items");
    test::ScopedVirtualClock clock;
    std::vector<std::string> items;
    for (int i = 0; i < n; ++i) items.push_back(std::string(1, char('a' + i)));
    const std::string last = items.back();
    HeadlessHost host{EditedRows(items)};
    host.tap(Query::byText("b=0"));
    host.tap(Query::byText(last + "=0"));
    host.tap(Query::byText(last + "=1"));
    auto shown = [&] {
      auto texts = NodeRef(host.root()).texts();
      return std::vector<std::string>(texts.begin(), texts.end() - 3);
    };
    auto expected = [&](const std::vector<std::string>& order) {
      std::vector<std::string> out;
      for (const auto& item : order) out.push_back(item + "=" + (item == "b" ? "1" : item == last ? "2" : "0"));
      return out;
    };
    std::reverse(items.begin(), items.end());
    host.tap(Query::byText("reverse"));
    EXPECT_EQ(shown(), expected(items));
    std::erase(items, "b");
    host.tap(Query::byText("drop b"));
    EXPECT_EQ(shown(), expected(items));
    items.insert(items.begin(), "z");
    host.tap(Query::byText("z first"));
    EXPECT_EQ(shown(), expected(items));
  }
}

// A child writes its parent's state through a binding; the parent shows the value.
struct Stepper : View<Stepper> {
  Binding<int> value;
  explicit Stepper(Binding<int> v) : value(std::move(v)) {}
  Element body() const {
    return Text("plus").onTapGesture([this] { value = value.get() + 5; });
  }
};

struct Owner : View<Owner> {
  State<int> level{10};
  Element body() const { return VStack({Text("level " + std::to_string(*level)), Stepper(level.binding())}); }
};

TEST(UiState, ABindingWritesTheOwnersState) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Owner()};
  host.tap(Query::byText("plus"));
  host.tap(Query::byText("plus"));
  EXPECT_TRUE(host.find(Query::byText("level 20")));
  EXPECT_EQ(Binding<int>::constant(3).get(), 3);
}

// The initial value of a state is made when the state is created for its node, not whenever the
// view value is rebuilt.
int initialReads = 0;
struct LazyInit : View<LazyInit> {
  int input = 0;
  State<bool> shown{lazy([] {
    ++initialReads;
    return true;
  })};
  explicit LazyInit(int i) : input(i) {}
  Element body() const { return Text(*shown ? "shown" : "hidden"); }
};

struct LazyParent : View<LazyParent> {
  State<int> n{0};
  Element body() const {
    return VStack({LazyInit(*n).id(*n / 2), Text("bump").onTapGesture([this] { n = *n + 1; })});
  }
};

TEST(UiState, ALazyInitialValueIsComputedOncePerNode) {
  test::ScopedVirtualClock clock;
  initialReads = 0;
  HeadlessHost host{LazyParent()};
  host.update();
  EXPECT_EQ(initialReads, 1);
  host.tap(Query::byText("bump"));  // same id (0 / 2 == 1 / 2): rebuilt, not recreated
  EXPECT_EQ(initialReads, 1);
  host.tap(Query::byText("bump"));  // id 1: a new view
  EXPECT_EQ(initialReads, 2);
}

struct Session : ObservableObject {
  Published<std::string> phase{this, "searching"};
  Published<int> battery{this, 50};
};

int statusBodies = 0;
int bystanderBodies = 0;

struct Status : View<Status> {
  EnvironmentObject<Session> session;
  Element body() const {
    ++statusBodies;
    return Text("phase " + session->phase());
  }
};

struct Bystander : View<Bystander> {
  Element body() const {
    ++bystanderBodies;
    return Text("bystander");
  }
};

struct Battery : View<Battery> {
  Session* session = nullptr;
  explicit Battery(Session& s) : session(&s) {}
  Element body() const { return Text("battery " + std::to_string(read(session->battery))); }
};

TEST(UiState, ChangesOfObservedObjectsRebuildOnlyTheirReaders) {
  test::ScopedVirtualClock clock;
  Session session;
  HeadlessHost host(VStack({Status(), Bystander(), Battery(session)}));
  host.environmentObject(session);
  host.update();
  EXPECT_TRUE(host.find(Query::byText("phase searching")));
  int status = statusBodies;
  int bystander = bystanderBodies;

  session.phase = "connected";
  clock->settle();  // the rebuild runs on the main queue
  EXPECT_TRUE(host.find(Query::byText("phase connected")));
  EXPECT_EQ(statusBodies, status + 1);
  EXPECT_EQ(bystanderBodies, bystander);

  session.battery = 80;
  host.update();
  EXPECT_TRUE(host.find(Query::byText("battery 80")));
}

TEST(UiState, AMissingEnvironmentObjectIsReportedNotDereferenced) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Status()};
  EXPECT_THROW(host.update(), std::logic_error);
}

// A state object is made once for its node and destroyed when the view leaves.
int probesAlive = 0;
struct Probe {
  Probe() { ++probesAlive; }
  ~Probe() { --probesAlive; }
  int scans = 0;
};

struct ProbeView : View<ProbeView> {
  StateObject<Probe> probe;
  Element body() const {
    return Text("scans " + std::to_string(probe->scans)).onTapGesture([this] { ++probe->scans; });
  }
};

struct ProbeHost : View<ProbeHost> {
  State<bool> shown{true};
  State<int> other{0};
  Element body() const {
    return VStack({If(*shown, ProbeView()), Text("hide").onTapGesture([this] { shown = false; }),
                   Text("rebuild").onTapGesture([this] { other = *other + 1; })});
  }
};

TEST(UiState, AStateObjectLivesExactlyAsLongAsItsView) {
  test::ScopedVirtualClock clock;
  probesAlive = 0;
  {
    HeadlessHost host{ProbeHost()};
    host.update();
    EXPECT_EQ(probesAlive, 1);
    host.tap(Query::byText("scans 0"));
    host.tap(Query::byText("rebuild"));
    EXPECT_TRUE(host.find(Query::byText("scans 1")));
    EXPECT_EQ(probesAlive, 1);
    host.tap(Query::byText("hide"));
    EXPECT_EQ(probesAlive, 0);
  }
  EXPECT_EQ(probesAlive, 0);
}

struct TourFlag : View<TourFlag> {
  AppStorage<bool> hide{"tour_hide", false};
  Element body() const {
    return Text(*hide ? "tour hidden" : "tour shown").onTapGesture([this] { hide = !*hide; });
  }
};

TEST(UiState, AStoredPreferenceIsReadFromTheDefaultsAndFollowsTheirChanges) {
  test::ScopedVirtualClock clock;
  test::ScopedAppHome home;
  HeadlessHost host{TourFlag()};
  EXPECT_TRUE(host.find(Query::byText("tour shown")));
  host.tap(Query::byText("tour shown"));
  EXPECT_EQ(UserDefaults::standard().boolValue("tour_hide"), true);
  EXPECT_TRUE(host.find(Query::byText("tour hidden")));
  // Someone else writes the key: the view follows.
  UserDefaults::standard().set("tour_hide", false);
  clock->settle();
  EXPECT_TRUE(host.find(Query::byText("tour shown")));
}

// The key of a stored preference may come from the parent: after a rebuild that names another
// key the view follows that key alone, and rebuilds that keep the key keep following it.
int namedFlagBuilds = 0;
struct NamedFlag : View<NamedFlag> {
  AppStorage<bool> flag;
  explicit NamedFlag(std::string key) : flag(std::move(key), false) {}
  Element body() const {
    ++namedFlagBuilds;
    return Text(*flag ? "flag on" : "flag off");
  }
};

struct FlagChooser : View<FlagChooser> {
  State<std::string> key{"flag_a"};
  State<int> rebuilds{0};
  Element body() const {
    return VStack({NamedFlag(*key), Text("use b").onTapGesture([this] { key = "flag_b"; }),
                   Text("rebuild").onTapGesture([this] { rebuilds = *rebuilds + 1; })});
  }
};

TEST(UiState, AStoredPreferenceFollowsTheKeyItWasLastBuiltWith) {
  test::ScopedVirtualClock clock;
  test::ScopedAppHome home;
  HeadlessHost host{FlagChooser()};
  for (int i = 0; i < 5; ++i) host.tap(Query::byText("rebuild"));
  UserDefaults::standard().set("flag_a", true);
  clock->settle();
  EXPECT_TRUE(host.find(Query::byText("flag on")));

  host.tap(Query::byText("use b"));
  EXPECT_TRUE(host.find(Query::byText("flag off")));
  const int builds = namedFlagBuilds;
  UserDefaults::standard().set("flag_a", false);
  clock->settle();
  EXPECT_EQ(namedFlagBuilds, builds);  // the old key no longer rebuilds the view
  UserDefaults::standard().set("flag_b", true);
  clock->settle();
  EXPECT_TRUE(host.find(Query::byText("flag on")));
  EXPECT_EQ(namedFlagBuilds, builds + 1);
}

struct PhaseView : View<PhaseView> {
  ui::Environment<&EnvironmentValues::scenePhase> phase;
  Element body() const { return Text(toString(*phase)); }
};

TEST(UiState, TheScenePhaseComesFromTheApplication) {
  test::ScopedVirtualClock clock;
  Application::shared().resetForTesting();
  HeadlessHost host{PhaseView()};
  EXPECT_TRUE(host.find(Query::byText("active")));
  Application::shared().setScenePhase(ScenePhase::background);
  EXPECT_TRUE(host.find(Query::byText("background")));
  Application::shared().resetForTesting();
}

struct Closer : View<Closer> {
  ui::Environment<&EnvironmentValues::dismiss> dismiss;
  ui::Environment<&EnvironmentValues::openURL> openURL;
  std::vector<std::string>* log = nullptr;
  explicit Closer(std::vector<std::string>& l) : log(&l) {}
  Element body() const {
    return VStack({Text("close").onTapGesture([this] { dismiss(); }), Text("open").onTapGesture([this] {
                     openURL("https://example.org/sponsor",
                             [this](bool accepted) { log->push_back(accepted ? "accepted" : "refused"); });
                   })});
  }
};

TEST(UiState, DismissAndOpenUrlComeFromThePresenter) {
  test::ScopedVirtualClock clock;
  test::ScopedService<UrlOpener, RecordingUrlOpener> opener(false);
  std::vector<std::string> log;
  {
    HeadlessHost host{Closer(log)};
    host.tap(Query::byText("close"));  // nobody presented it: nothing happens
    host.tap(Query::byText("open"));   // the system's opener is asked, and refuses
  }
  EXPECT_EQ(log, (std::vector<std::string>{"refused"}));
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://example.org/sponsor"}));
  log.clear();
  HeadlessHost host{Closer(log)};
  host.environment([&](EnvironmentValues& v) {
    v.dismiss = DismissAction([&] { log.push_back("dismissed"); });
    v.openURL = OpenURLAction([&](const std::string& url, const OpenURLAction::Completion& done) {
      log.push_back(url);
      done(true);
    });
  });
  host.tap(Query::byText("close"));
  host.tap(Query::byText("open"));
  EXPECT_EQ(log, (std::vector<std::string>{"dismissed", "https://example.org/sponsor", "accepted"}));
}

// A state kept in a container would start afresh at every rebuild without anyone noticing: the
// layer says so at once.
struct Counters : View<Counters> {
  std::vector<State<int>> counts = std::vector<State<int>>(2);
  Element body() const { return Text("counts"); }
};

struct InAWrapper {
  State<int> inside{0};
};

struct Nested : View<Nested> {
  InAWrapper wrapper;  // a field of a field: still inside the view
  std::optional<State<int>> maybe = State<int>(3);
  Element body() const { return Text(std::to_string(*wrapper.inside + **maybe)); }
};

TEST(UiState, AStateOutsideItsViewIsReportedAtOnce) {
  test::ScopedVirtualClock clock;
  HeadlessHost bad{Counters()};
  EXPECT_THROW(bad.update(), std::logic_error);
  HeadlessHost good{Nested()};
  EXPECT_NO_THROW(good.update());
  EXPECT_TRUE(good.find(Query::byText("3")));
}

// Modifiers that leave the environment as it was hand their content the very environment of
// the build before, so a rebuild every frame costs no copies below them.
struct Styled : View<Styled> {
  State<int> frame{0};
  Element body() const {
    return VStack({Text("frame " + std::to_string(*frame))
                       .font(Font::callout())
                       .foregroundColor(Color::hex(0x123456))
                       .id("t"),
                   Text("next").onTapGesture([this] { frame = *frame + 1; })})
        .tint(Color::hex(0xD24E00));
  }
};

TEST(UiState, EnvironmentsAreSharedAcrossRebuilds) {
  test::ScopedVirtualClock clock;
  HeadlessHost host{Styled()};
  auto text = [&] { return *host.get(Query::byId("t")).find(Query::byRole(Role::text)); };
  auto before = text().node().envPtr();
  host.tap(Query::byText("next"));
  EXPECT_EQ(text().text(), "frame 1");
  EXPECT_EQ(text().node().envPtr(), before);
}

}  // namespace
}  // namespace tavro::ui
