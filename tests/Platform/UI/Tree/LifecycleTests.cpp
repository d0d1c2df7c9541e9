#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observe/Subject.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "TestClock.h"

namespace tavro::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using Log = std::vector<std::string>;

// Shows `child` until "leave" is tapped; then the child leaves the tree for good.
template <class V>
struct Leaver : View<Leaver<V>> {
  V child;
  State<bool> shown{true};
  explicit Leaver(V c) : child(std::move(c)) {}
  Element body() const {
    return VStack({If(*shown, child), Text("leave").onTapGesture([this] { shown = false; })});
  }
};

// A view that logs its appearing and disappearing under a name, with an inner view that does too.
struct Logged : View<Logged> {
  std::string name;
  Log* log = nullptr;
  Logged(std::string n, Log& l) : name(std::move(n)), log(&l) {}
  Element body() const {
    return VStack({Text(name).onAppear([this] { log->push_back("appear " + name + ".inner"); }).onDisappear([this] {
             log->push_back("disappear " + name + ".inner");
           })})
        .onAppear([this] { log->push_back("appear " + name); })
        .onDisappear([this] { log->push_back("disappear " + name); });
  }
};

struct Switcher : View<Switcher> {
  Log* log = nullptr;
  State<bool> first{true};
  explicit Switcher(Log& l) : log(&l) {}
  Element body() const {
    return VStack(
        {If(*first, Logged("a", *log), Logged("b", *log)), Text("switch").onTapGesture([this] { first = !*first; })});
  }
};

TEST(UiLifecycle, TheLeavingBranchDisappearsBeforeTheEnteringOneAppears) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Switcher(log)};
  host.update();
  EXPECT_EQ(log, (Log{"appear a", "appear a.inner"}));
  log.clear();
  host.tap(Query::byText("switch"));
  EXPECT_EQ(log, (Log{"disappear a", "disappear a.inner", "appear b", "appear b.inner"}));
  log.clear();
  host.tap(Query::byText("switch"));
  EXPECT_EQ(log, (Log{"disappear b", "disappear b.inner", "appear a", "appear a.inner"}));
}

struct Watcher : View<Watcher> {
  int value = 0;
  Log* log = nullptr;
  Watcher(int v, Log& l) : value(v), log(&l) {}
  Element body() const {
    return Text("watch").onChange(value, [this](const int& old, const int& now) {
      log->push_back(std::to_string(old) + "->" + std::to_string(now));
    });
  }
};

struct WatchHost : View<WatchHost> {
  Log* log = nullptr;
  State<int> value{0};
  State<int> identity{0};
  explicit WatchHost(Log& l) : log(&l) {}
  Element body() const {
    return VStack({
        Watcher(*value, *log).id(*identity),
        Text("set 0").onTapGesture([this] { value = 0; }),
        Text("set 1").onTapGesture([this] { value = 1; }),
        Text("set 2").onTapGesture([this] { value = 2; }),
        // A new watcher with a new value: it appears with that value, which is not a change.
        Text("renew at 5").onTapGesture([this] {
          identity = *identity + 1;
          value = 5;
        }),
    });
  }
};

TEST(UiLifecycle, OnChangeSkipsTheInitialValueAndEqualValues) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{WatchHost(log)};
  host.update();
  for (const char* tap : {"set 0", "set 1", "set 1", "set 2", "set 0", "renew at 5", "set 1"})
    host.tap(Query::byText(tap));
  EXPECT_EQ(log, (Log{"0->1", "1->2", "2->0", "5->1"}));
}

// Counts its ticks from a view-owned task that sleeps a second between ticks.
struct Ticker : View<Ticker> {
  int* ticks = nullptr;
  explicit Ticker(int& t) : ticks(&t) {}
  Element body() const {
    return Text("ticking").task([this]() -> Task {
      for (;;) {
        co_await sleep(seconds(1));
        ++*ticks;
      }
    });
  }
};

TEST(UiLifecycle, AViewsTaskRunsWhileTheViewLivesAndNeverAfter) {
  test::ScopedVirtualClock clock;
  int ticks = 0;
  HeadlessHost host{Leaver(Ticker(ticks))};
  host.update();
  int before = runningTaskCount();
  EXPECT_GE(before, 1);
  host.advance(milliseconds(3500));
  EXPECT_EQ(ticks, 3);
  host.tap(Query::byText("leave"));
  EXPECT_EQ(runningTaskCount(), before - 1);  // the cancelled frame is gone at once
  host.advance(seconds(5));
  EXPECT_EQ(ticks, 3);
}

// A task keyed by a value restarts when the value changes; the task it replaces never resumes.
struct Loader : View<Loader> {
  Log* log = nullptr;
  State<int> page{1};
  explicit Loader(Log& l) : log(&l) {}
  Element body() const {
    return Text("next page").onTapGesture([this] { page = *page + 1; }).task(*page, [this, p = *page]() -> Task {
      log->push_back("start " + std::to_string(p));
      co_await sleep(seconds(2));
      log->push_back("loaded " + std::to_string(p));
    });
  }
};

TEST(UiLifecycle, ARestartedTaskCancelsTheOneBeforeIt) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Loader(log)};
  host.update();
  host.advance(seconds(1));
  host.tap(Query::byText("next page"));
  host.advance(seconds(1));  // page 1's sleep would have ended here
  host.advance(seconds(2));
  EXPECT_EQ(log, (Log{"start 1", "start 2", "loaded 2"}));
}

// A handler starts a task that belongs to its view: when the view goes, the task goes with it.
struct Flasher : View<Flasher> {
  Log* log = nullptr;
  State<std::optional<std::string>> toast;
  explicit Flasher(Log& l) : log(&l) {}
  Element body() const {
    return Text(toast->value_or("no toast")).onTapGesture([this] {
      toast = std::string("saved");
      spawn([this]() -> Task {
        co_await sleep(milliseconds(2200));
        toast = std::nullopt;
        log->push_back("cleared");
      });
    });
  }
};

TEST(UiLifecycle, TasksStartedByAViewsHandlersEndWithTheView) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host{Leaver(Flasher(log))};
  host.tap(Query::byText("no toast"));
  EXPECT_TRUE(host.find(Query::byText("saved")));
  host.advance(milliseconds(2200));
  EXPECT_TRUE(host.find(Query::byText("no toast")));
  EXPECT_EQ(log, (Log{"cleared"}));

  host.tap(Query::byText("no toast"));
  host.tap(Query::byText("leave"));
  host.advance(seconds(3));
  EXPECT_EQ(log, (Log{"cleared"}));
}

TEST(UiLifecycle, ATaskStartedOutsideAnyViewRunsToItsEnd) {
  test::ScopedVirtualClock clock;
  int steps = 0;
  TaskHandle h = spawn([&]() -> Task {
    ++steps;
    co_await sleep(seconds(1));
    ++steps;
  });
  EXPECT_TRUE(h.isRunning());
  clock->advance(seconds(1));
  EXPECT_EQ(steps, 2);
  EXPECT_FALSE(h.isRunning());

  TaskHandle cancelled = spawn([&]() -> Task {
    co_await sleep(seconds(1));
    ++steps;
  });
  cancelled.cancel();
  EXPECT_TRUE(cancelled.isCancelled());
  clock->advance(seconds(2));
  EXPECT_EQ(steps, 2);
}

// An object owned by a view holds a repeating timer that touches the object itself. The object
// and its timer go with the view; under the address sanitizer a late tick would be a use after
// free.
struct Poller {
  int* fired = nullptr;
  int count = 0;
  Timer timer;
  Poller() {
    timer = DispatchQueue::main().repeating(milliseconds(500), [this] {
      ++count;
      if (fired) ++*fired;
    });
  }
};

struct PollerView : View<PollerView> {
  int* fired = nullptr;
  StateObject<Poller> poller;
  explicit PollerView(int& f) : fired(&f) {}
  Element body() const {
    poller->fired = fired;
    return Text("polling");
  }
};

TEST(UiLifecycle, AViewOwnedTimerNeverFiresAfterItsViewHasGone) {
  test::ScopedVirtualClock clock;
  int fired = 0;
  HeadlessHost host{Leaver(PollerView(fired))};
  host.update();
  host.advance(milliseconds(1600));
  EXPECT_EQ(fired, 3);
  host.tap(Query::byText("leave"));
  host.advance(seconds(10));
  EXPECT_EQ(fired, 3);
}

struct Listener : View<Listener> {
  Subject<std::string>* focus = nullptr;
  State<std::string> last{std::string("none")};
  explicit Listener(Subject<std::string>& s) : focus(&s) {}
  Element body() const {
    return Text("focus " + *last).onReceive(*focus, [this](const std::string& v) { last = v; });
  }
};

TEST(UiLifecycle, ASubscriptionLastsAsLongAsItsView) {
  test::ScopedVirtualClock clock;
  Subject<std::string> focus;
  HeadlessHost host{Leaver(Listener(focus))};
  host.update();
  EXPECT_EQ(focus.subscriberCount(), 1u);
  focus.send("title");
  EXPECT_TRUE(host.find(Query::byText("focus title")));
  // From another thread the value arrives through the main queue.
  std::thread([&] { focus.send("body"); }).join();
  clock->settle();
  EXPECT_TRUE(host.find(Query::byText("focus body")));
  host.tap(Query::byText("leave"));
  EXPECT_EQ(focus.subscriberCount(), 0u);
  focus.send("late");
}

// The root view's pattern: a geometry reader whose content reports its width on appear and on
// every change. Handlers see only settled widths.
struct Widths : View<Widths> {
  Log* log = nullptr;
  explicit Widths(Log& l) : log(&l) {}
  Element body() const {
    return GeometryReader([this](const GeometryProxy& g) {
      double w = g.size.width;
      return ZStack({Text(w >= 640 ? "two panes" : "one pane")})
          .onAppear([this, w] { log->push_back("appear " + std::to_string(int(w))); })
          .onChange(w, [this](const double& now) { log->push_back("width " + std::to_string(int(now))); });
    });
  }
};

TEST(UiLifecycle, GeometryHandlersSeeOnlySettledSizes) {
  test::ScopedVirtualClock clock;
  Log log;
  HeadlessHost host(Widths(log), {1024, 768}, {});
  EXPECT_TRUE(host.find(Query::byText("two panes")));
  EXPECT_EQ(log, (Log{"appear 1024"}));
  host.setSize({639.5, 768});
  EXPECT_TRUE(host.find(Query::byText("one pane")));
  host.setSize({500, 768});
  EXPECT_EQ(log, (Log{"appear 1024", "width 639", "width 500"}));
}

}  // namespace
}  // namespace tavro::ui
