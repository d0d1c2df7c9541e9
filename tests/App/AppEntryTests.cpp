/*
 * Checks what the app does between its launch and its first seconds of running, and how it ends
 * when it cannot start. Most tests build a delegate whose services only write to a shared log,
 * launch it, then move the fixture's clock with run() and compare the log, so both the order and
 * the timing of the hand-overs are pinned. Two tests use the real services instead and look at the
 * session or the download service behind them. The last one runs the app's own main in a child
 * process and reads its exit code and message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "App/AppDelegate.h"
#include "App/UlvoTavroApp.h"
#include "Assistant/Models/ModelDownloadService.h"
#include "Assistant/Models/ModelSession.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/UI/Hosts/HeadlessHost.h"
#include "Platform/UI/UI.h"
#include "ScreenFixture.h"
#include "UI/Shell/RootView.h"
#include "UnknownUser.h"

namespace tavro {
namespace {

using namespace std::chrono;
using Log = std::vector<std::string>;

class Launch : public test::ScreenFixture {
 protected:
  // A delegate whose hand-overs write into `log`, with the clock's time for the stop.
  AppDelegate recordingDelegate() {
    // The closures hold the fixture's this, so a delegate made here must not outlive the test.
    AppDelegate::Services s;
    s.startSession = [this] { log.push_back("session start"); };
    s.launchDownloads = [this] { log.push_back("downloads"); };
    s.startDiscovery = [this] {
      log.push_back("discovery start");
      // Taken when the look begins and copied into the stop closure, so the logged figure is the
      // span between the two calls.
      const Instant started = Clock::shared().now();
      return std::function<void()>([this, started] {
        log.push_back("discovery stop after " +
                      std::to_string(duration_cast<milliseconds>(Clock::shared().now() - started).count()) + " ms");
      });
    };
    return AppDelegate(s);
  }
  Log log;
};

TEST_F(Launch, TheSessionStartsAfterTheLaunchReturnsAndTheForegroundLooksFor3Seconds) {
  // Active and inactive must behave alike. The log is cleared each round because both rounds share
  // the fixture's.
  for (AppState state : {AppState::active, AppState::inactive}) {
    SCOPED_TRACE(toString(state));
    log.clear();
    Application::shared().setState(state);
    AppDelegate delegate = recordingDelegate();
    EXPECT_TRUE(delegate.didFinishLaunching(Application::shared()));
    EXPECT_EQ(log, (Log{"downloads", "discovery start"}));
    // One millisecond short of the limit: the session has started by now, but the look is still
    // going. The next millisecond makes 3000 and ends it.
    run(milliseconds(2999));
    EXPECT_EQ(log, (Log{"downloads", "discovery start", "session start"}));
    run(milliseconds(1));
    EXPECT_EQ(log, (Log{"downloads", "discovery start", "session start", "discovery stop after 3000 ms"}));
    // A second stop or a repeated start would make a fifth entry.
    run(seconds(10));
    EXPECT_EQ(log.size(), 4u);
  }
}

TEST_F(Launch, ALaunchIntoTheBackgroundStartsTheSessionAndDownloadsButLooksForNothing) {
  Application::shared().setState(AppState::background);
  AppDelegate delegate = recordingDelegate();
  EXPECT_TRUE(delegate.didFinishLaunching(Application::shared()));
  // Longer than the 3 s look, so a late discovery start or stop would show in the log.
  run(seconds(5));
  EXPECT_EQ(log, (Log{"downloads", "session start"}));
}

// The real hand-overs: the scene made the session first, and it starts once, after the launch.
TEST_F(Launch, TheAppsSessionStartsOnceEvenWhenTheSceneMadeItFirst) {
  makeCompanion();
  UlvoTavroApp app;
  ui::HeadlessHost scene(app.body());
  scene.settleAnimations();
  scene.update();
  ASSERT_TRUE(test::viewIn<RootView>(scene.root()));
  ASSERT_TRUE(brain);
  EXPECT_TRUE(brain->take().empty()) << "made, not started";
  EXPECT_TRUE(app.delegate().didFinishLaunching(Application::shared()));
  EXPECT_TRUE(brain->take().empty()) << "started inside the launch";
  // The start waits on the main queue, so nothing is recorded until it is drained. Each take()
  // hands over the calls since the last one, which lets the later count of 0 rule out a second
  // start.
  DispatchQueue::drainMain();
  std::vector<std::string> calls = brain->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 1);
  run(seconds(5));
  calls = brain->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 0);
}

TEST_F(Launch, EveryWindowIsPortraitUntilTheGlassesScreenIsShownFullScreen) {
  AppDelegate delegate = recordingDelegate();
  EXPECT_EQ(static_cast<unsigned>(AppDelegate::orientations), 2u);
  EXPECT_EQ(delegate.supportedInterfaceOrientations(nullptr), 2u);
  // 26 is 2 + 8 + 16: portrait stays allowed and landscape is added.
  AppDelegate::orientations = 26;
  EXPECT_EQ(delegate.supportedInterfaceOrientations(nullptr), 26u);
  EXPECT_TRUE(ui::SupportedOrientations::allowsLandscape());
  EXPECT_EQ(26u & ui::SupportedOrientations::portraitUpsideDown, 0u) << "never upside down";
  // The mask is static and outlives this delegate, so it goes back to portrait for the tests that
  // follow.
  AppDelegate::orientations = 2;
  EXPECT_EQ(delegate.supportedInterfaceOrientations(nullptr), 2u);
  EXPECT_FALSE(ui::SupportedOrientations::allowsLandscape());
}

// The system's wake-up for a background transfer reaches the download service, which keeps the
// completion only for its own session.
TEST_F(Launch, BackgroundTransferEventsAreHandedToTheDownloadService) {
  ModelDownloadService::resetForTesting();
  AppDelegate delegate;  // the process's own hand-overs
  int called = 0;
  delegate.handleEventsForBackgroundURLSession("com.example.other.session", [&] { ++called; });
  EXPECT_FALSE(static_cast<bool>(ModelSession::shared().backgroundCompletion)) << "another session's is not kept";

  delegate.handleEventsForBackgroundURLSession(ModelSession::identifier, [&] { ++called; });
  ASSERT_TRUE(static_cast<bool>(ModelSession::shared().backgroundCompletion));
  EXPECT_EQ(called, 0);
  ModelSession::shared().backgroundCompletion();
  EXPECT_EQ(called, 1) << "the kept completion is the one handed over";
  // The kept completion refers to the local counter, so it is dropped before that goes out of
  // scope.
  ModelSession::shared().backgroundCompletion = nullptr;
  ModelDownloadService::resetForTesting();
}

int startApp() {
  char name[] = "UlvoTavro";
  char* argv[] = {name, nullptr};
  return UlvoTavroApp::main(1, argv);
}

// A user the password database gives no home, with HOME unset: the app names the reason and ends,
// before it opens a window or keeps anything anywhere.
TEST(AppStart, WithoutAHomeFolderTheAppSaysWhyAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user the password database does not know takes root";
  const uid_t stranger = test::unknownUser();
  // The block runs in a child process, so the changed user and the forgotten home folders do not
  // reach other tests. Exit code 10 marks a failed change of user, which the expected code 1 keeps
  // apart from the app's own refusal.
  EXPECT_EXIT(
      {
        test::forgetHomeFolders();
        if (!test::becomeUser(stranger)) std::_Exit(10);
        std::_Exit(startApp());
      },
      ::testing::ExitedWithCode(1), "^UlvoTavro: no home folder");
}

}  // namespace
}  // namespace tavro
