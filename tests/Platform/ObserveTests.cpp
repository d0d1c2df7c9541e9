/*
 * Checks how changes travel from a sender to subscribers. Subject and Published call back during
 * the send or write itself, while NotificationCenter queues its deliveries for the main thread, so
 * those tests take a virtual clock and call settle() to let them run. Subscriptions are held in
 * local variables because the callback lasts only as long as its handle. The Application tests
 * share one process-wide object and therefore begin with a reset.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Observe/NotificationCenter.h"
#include "Platform/Observe/Published.h"
#include "Platform/Observe/Subject.h"
#include "Platform/System/Application.h"
#include "TestClock.h"

using namespace tavro;

TEST(SubjectTest, DeliversOnlyValuesSentAfterSubscribingUntilCancelled) {
  Subject<int> s;
  s.send(1);
  std::vector<int> got;
  Subscription sub = s.subscribe([&](const int& v) { got.push_back(v); });
  s.send(2);
  s.send(3);
  sub.cancel();
  s.send(4);
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  EXPECT_EQ(s.subscriberCount(), 0u);
}

TEST(SubjectTest, SubscriptionEndsWithItsHandle) {
  Subject<int> s;
  int calls = 0;
  {
    Subscription sub = s.subscribe([&](const int&) { ++calls; });
    s.send(1);
  }
  s.send(2);
  EXPECT_EQ(calls, 1);
}

TEST(SubjectTest, ACallbackMayCancelItselfWhileBeingDelivered) {
  Subject<int> s;
  int calls = 0;
  // Declared before subscribing so the callback can capture it by reference; by the time of the
  // send it holds the live subscription, which the callback then cancels in the middle of
  // delivery.
  Subscription sub;
  sub = s.subscribe([&](const int&) {
    ++calls;
    sub.cancel();
  });
  s.send(1);
  s.send(2);
  EXPECT_EQ(calls, 1);
}

namespace {
// Published is given its owner's this, which is how a write to level also reaches subscribers of
// objectChanged().
struct Model : ObservableObject {
  Published<int> level{this, 0};
};
}  // namespace

TEST(PublishedTest, WritesAnnounceTheValueAndTheOwnersChange) {
  Model m;
  std::vector<int> values;
  int objectChanges = 0;
  Subscription a = m.level.changes().subscribe([&](const int& v) { values.push_back(v); });
  Subscription b = m.objectChanged().subscribe([&](const Unit&) { ++objectChanges; });
  m.level = 5;
  // An equal value is announced too: two writes of 5 give two entries and two owner changes.
  m.level = 5;
  EXPECT_EQ(values, (std::vector<int>{5, 5}));
  EXPECT_EQ(objectChanges, 2);
  EXPECT_EQ(m.level.get(), 5);
}

TEST(NotificationCenterTest, PostsAreDeliveredOnTheMainQueue) {
  test::ScopedVirtualClock clock;
  bool onMain = false;
  int calls = 0;
  Subscription sub = NotificationCenter::shared().observe("com.kestrova.tavro.MODELS_PROGRESS", [&] {
    ++calls;
    onMain = DispatchQueue::isMainThread();
  });
  std::thread poster([] { NotificationCenter::shared().post("com.kestrova.tavro.MODELS_PROGRESS"); });
  poster.join();
  // The join proves the post has been made, yet nothing was called: the delivery waits in the main
  // queue until settle().
  EXPECT_EQ(calls, 0);
  clock->settle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
  NotificationCenter::shared().post("another.name");
  clock->settle();
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, APostReachesTheObserversOfItsMomentOnly) {
  test::ScopedVirtualClock clock;
  const std::string name = "com.kestrova.tavro.MODELS_PROGRESS";
  int early = 0, late = 0, gone = 0;
  Subscription a = NotificationCenter::shared().observe(name, [&] { ++early; });
  Subscription c = NotificationCenter::shared().observe(name, [&] { ++gone; });
  NotificationCenter::shared().post(name);
  Subscription b = NotificationCenter::shared().observe(name, [&] { ++late; });
  // Being subscribed at the post is not enough; the handle must also be alive when the queue runs.
  // Here a meets both conditions, b misses the first and c the second.
  c.cancel();
  clock->settle();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 0) << "it began observing after the post";
  EXPECT_EQ(gone, 0) << "it stopped before the delivery";
  NotificationCenter::shared().post(name);
  clock->settle();
  EXPECT_EQ(early, 2);
  EXPECT_EQ(late, 1);
}

TEST(ApplicationTest, BackgroundTaskNamesAreKeptOnlyWhileATestRecordsThem) {
  auto& app = Application::shared();
  app.resetForTesting();  // records from here on
  app.recordBackgroundTasksForTesting(false);
  // With recording off the task still counts as held; just its name is not kept.
  auto id = app.beginBackgroundTask("phone-brain segment", [] {});
  EXPECT_EQ(app.backgroundTasksHeld(), 1);
  app.endBackgroundTask(id);
  EXPECT_TRUE(app.backgroundTasksBegun().empty());
  app.recordBackgroundTasksForTesting(true);
  app.endBackgroundTask(app.beginBackgroundTask("long", [] {}));
  EXPECT_EQ(app.backgroundTasksBegun(), std::vector<std::string>{"long"});
}

TEST(ApplicationTest, StateChangesAreAnnouncedOnlyWhenTheyDiffer) {
  auto& app = Application::shared();
  app.resetForTesting();
  std::vector<AppState> seen;
  Subscription sub = app.stateChanged().subscribe([&](const AppState& s) { seen.push_back(s); });
  // The reset leaves the state active, so this call changes nothing and seen starts with
  // background.
  app.setState(AppState::active);
  app.setState(AppState::background);
  app.setState(AppState::background);
  app.setState(AppState::active);
  EXPECT_EQ(seen, (std::vector<AppState>{AppState::background, AppState::active}));
}

TEST(ApplicationTest, BackgroundTasksCountRefuseAndExpire) {
  auto& app = Application::shared();
  app.resetForTesting();
  auto id = app.beginBackgroundTask("phone-brain segment", [&] {});
  EXPECT_NE(id, Application::invalidTask);
  EXPECT_EQ(app.backgroundTasksHeld(), 1);
  app.endBackgroundTask(id);
  EXPECT_EQ(app.backgroundTasksHeld(), 0);

  app.setRefusesBackgroundTasksForTesting(true);
  EXPECT_EQ(app.beginBackgroundTask("refused", [] {}), Application::invalidTask);
  app.setRefusesBackgroundTasksForTesting(false);

  int expired = 0;
  // The expiry handler captures held by reference and reads it when it runs, after the assignment
  // below has stored the real id.
  Application::BackgroundTaskId held = 0;
  held = app.beginBackgroundTask("long", [&] {
    ++expired;
    app.endBackgroundTask(held);
  });
  app.expireBackgroundTasksForTesting();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(app.backgroundTasksHeld(), 0);
  // The refused task left no name behind, and the reset at the start cleared those of earlier
  // tests.
  EXPECT_EQ(app.backgroundTasksBegun(), (std::vector<std::string>{"phone-brain segment", "long"}));
}
