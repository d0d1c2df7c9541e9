/*
 * Drives CastControl through receiving, sending and stopping, with fakes for the glasses' session,
 * the receiver, the peer finder and the screen. The fakes write to one list of calls, which take()
 * returns and empties, so each comparison checks the exact order of the steps since the last one.
 * The broadcast extension is played by the test: it writes state and beat into the shared defaults
 * and then posts a notification. Timeouts run on a virtual clock that the tests advance by hand,
 * and the controller's own log lines are compared as well.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "Cast/CastControl.h"
#include "Cast/CastShared.h"
#include "Cast/CastTrace.h"
#include "CastFakes.h"
#include "CastNetSupport.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Network/Interfaces.h"
#include "Platform/Strings/S.h"
#include "ScopedEnv.h"
#include "TestClock.h"
#include "TestHome.h"

using namespace tavro;
using namespace std::chrono_literals;
using Mode = CastControl::Mode;
using Lines = std::vector<std::string>;

namespace {

InterfaceAddress wifi(const std::string& address) {
  InterfaceAddress a;
  a.name = "en0";
  a.flags = IFF_UP;
  a.family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.ipv4);
  return a;
}

class Control : public test::ControlTest {
 protected:
  // Tests run with ULVO_LAN=loopback, under which the phone's address is 127.0.0.1 whatever the
  // interfaces; these give the phone a Wi-Fi address of their own, so they run without it.
  test::ScopedEnv anyLan{"ULVO_LAN", std::nullopt};

  void SetUp() override {
    LinkLog::clear();
    // The address must be in place before the controller exists, so that it never sees the
    // machine's real interfaces.
    setWifi("192.168.1.20");
    CastControl::Parts parts{session, receiver, finder, screen};
    control = CastControl::make(parts);
  }
  void TearDown() override {
    // The controller goes first; the fake listing is taken away once nothing here can ask for it.
    control.reset();
    Interfaces::setListingForTesting(nullptr);
  }
  static void setWifi(std::optional<std::string> address) {
    // The lambda outlives this call, so it holds the address by value. Without an address it
    // returns an empty list, which means the listing worked and found nothing, not that the
    // listing failed.
    Interfaces::setListingForTesting([address]() -> std::optional<std::vector<InterfaceAddress>> {
      if (!address) return std::vector<InterfaceAddress>{};
      return std::vector<InterfaceAddress>{wifi(*address)};
    });
  }
  Lines controlLog() { return test::logLinesOf(CastControl::tag); }
  static UserDefaults& group() { return CastShared::defaults(); }
  // The extension publishes a state with a beat `age` seconds old, then its notification; waits
  // until the controller has looked (it drains the trace line written with it).
  void extensionPublishes(const std::string& state, double age = 0) {
    group().set(CastShared::Key::state, state);
    group().set(CastShared::Key::beat, CastShared::now() - age);
    // The running number makes each mark unique, so the wait below cannot be satisfied by the line
    // of an earlier publish of the same state.
    const std::string mark = "published " + state + " #" + std::to_string(++published_);
    CastTrace::note("VeziDiveTx", mark);
    // Posted last: the controller reads the state, beat and trace line when the notification
    // arrives.
    DarwinNotify::post(CastShared::Note::changed);
    ASSERT_TRUE(test::mainUntil([&] { return test::countInLog(mark) == 1; }));
  }
  std::string notConnected() { return S::t("glasses_not_connected_open_ulvo_on_the_glas"); }

  int published_ = 0;
};

}  // namespace

TEST_F(Control, ReceivesShowsTheViewerAndStops) {
  control->receive();
  // The receiver starts before the glasses are told to send, so there is something listening when
  // they connect.
  EXPECT_EQ(calls->take(), (Lines{"receiver start 192.168.1.20", "CAST send 192.168.1.20", "idle off", "present"}));
  EXPECT_EQ(control->mode(), Mode::receiving);
  EXPECT_TRUE(control->showingReceiver());
  EXPECT_FALSE(control->rxStreaming());
  EXPECT_EQ(controlLog(), Lines{"I asked the glasses to send to 192.168.1.20:5600"});
  // The orientations are changed once the viewer's presentation has finished, not while it is
  // running.
  screen->finishPresentation();
  EXPECT_EQ(calls->take(), Lines{"orientations 26"});

  receiver->emit(CastReceiverEvent::connected("192.168.1.30"));
  EXPECT_EQ(control->rxStatus(), "192.168.1.30");
  receiver->emit(CastReceiverEvent::picture(1920, 886));
  EXPECT_TRUE(control->rxStreaming());
  EXPECT_EQ(control->rxSize(), (CastControl::Size{1920, 886}));
  // A lost stream leaves the cast and the viewer in place, with the reason.
  receiver->emit(CastReceiverEvent::disconnected("read timed out"));
  EXPECT_FALSE(control->rxStreaming());
  EXPECT_EQ(control->rxStatus(), S::t("cast_stopped_why", std::string("read timed out")));
  EXPECT_EQ(control->mode(), Mode::receiving);
  EXPECT_TRUE(control->showingReceiver());
  receiver->emit(CastReceiverEvent::failed("cannot listen on tcp:5600: taken"));
  EXPECT_EQ(control->rxStatus(), "cannot listen on tcp:5600: taken");
  // A later listening event does not wipe out the failure text, so the user can still read the
  // reason.
  receiver->emit(CastReceiverEvent::listening());
  EXPECT_EQ(control->rxStatus(), "cannot listen on tcp:5600: taken");

  // Pressing receive again stops the cast and starts nothing.
  control->receive();
  EXPECT_EQ(calls->take(),
            (Lines{"discovery stop", "receiver stop", "orientations 2", "dismiss", "idle on", "CAST stop"}));
  EXPECT_EQ(control->mode(), Mode::none);
  EXPECT_FALSE(control->showingReceiver());
  EXPECT_EQ(controlLog().back(), "I cast stopped (was receiving): Stop was pressed");
  EXPECT_FALSE(group().string(CastShared::Key::stopWhy)) << "only a send tells the extension why";
}

TEST_F(Control, RefusesToReceiveWithTheirReasons) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Lines calls;
    std::string message;
    Lines log;
  };
  // The cases fail at later and later steps. The first two are refused before anything starts, so
  // no calls are expected; the third fails on starting the receiver; in the fourth the receiver
  // already runs and has to be stopped again when the command is not sent.
  const std::vector<Case> cases = {
      {"the glasses are not connected", [&] { session->up = false; }, {}, notConnected(), {"I " + notConnected()}},
      {"no Wi-Fi address",
       [&] { setWifi(std::nullopt); },
       {},
       S::t("no_wifi_address"),
       {"I " + S::t("no_wifi_address")}},
      {"the receiver cannot listen",
       [&] { receiver->refuse = "Too many open files"; },
       {"receiver start 192.168.1.20"},
       "Too many open files",
       {"W receiver: Too many open files", "I Too many open files"}},
      {"the CAST command does not go out",
       [&] { session->sends = false; },
       {"receiver start 192.168.1.20", "CAST send 192.168.1.20 (not sent)", "receiver stop"},
       notConnected(),
       {"I " + notConnected()}},
  };
  for (const Case& c : cases) {
    // Everything is put back to working order first, so that `arrange` adds exactly one fault per
    // case.
    session->up = true;
    session->sends = true;
    receiver->refuse.reset();
    setWifi("192.168.1.20");
    LinkLog::clear();
    c.arrange();
    control->receive();
    EXPECT_EQ(calls->take(), c.calls) << c.what;
    EXPECT_EQ(control->message(), c.message) << c.what;
    EXPECT_EQ(control->mode(), Mode::none) << c.what;
    EXPECT_EQ(controlLog(), c.log) << c.what;
  }
}

TEST_F(Control, StatusLinesLastThreeSecondsUnlessReplaced) {
  session->up = false;
  control->receive();
  EXPECT_EQ(control->message(), notConnected());
  clock->advance(1s);
  session->up = true;
  setWifi(std::nullopt);
  control->sendScreen();
  EXPECT_EQ(control->message(), S::t("no_wifi_address"));
  // The first line was set at 0 s and would clear at 3 s; the second was set at 1 s and clears at
  // 4 s. The clock is now at 3.5 s, where a clearing that did not check which line it belongs to
  // would have removed the second one.
  clock->advance(2500ms);  // the first line's clearing comes and goes
  EXPECT_EQ(control->message(), S::t("no_wifi_address"));
  clock->advance(500ms);
  EXPECT_EQ(control->message(), std::nullopt);
}

TEST_F(Control, SendsThroughTheExtensionToTheFirstEndpointFound) {
  // An address left behind by an earlier send. If it survived, the extension could connect to the
  // wrong place before discovery has found anything.
  group().set(CastShared::Key::host, "10.9.9.9");
  group().set(CastShared::Key::hostAt, 1.0);
  std::optional<Mode> modeAtCast;
  // Records the mode at the very moment the command goes out, which a check after sendScreen()
  // could not tell.
  session->onCast = [&](const std::string&) { modeAtCast = control->mode(); };
  control->sendScreen();
  EXPECT_EQ(modeAtCast, Mode::sending) << "the mode is set before the glasses are asked";
  EXPECT_EQ(calls->take(), (Lines{"CAST receive", "discovery start", "picker"}));
  EXPECT_FALSE(group().string(CastShared::Key::host)) << "every send starts without an address";
  EXPECT_FALSE(group().real(CastShared::Key::hostAt));
  EXPECT_EQ(controlLog(), Lines{"I send: glasses asked to receive — looking for them on the Wi-Fi"});

  std::atomic<int> hostNotes = 0;  // counted on the notification's own thread
  DarwinNotify hostWatch(CastShared::Note::host, [&] { ++hostNotes; });
  finder->find({"10.0.0.5", 5600, "Ulvo"});
  // The first endpoint wins: this one changes neither the stored host nor the log.
  finder->find({"10.0.0.6", 5600, "Other"});
  EXPECT_EQ(group().string(CastShared::Key::host), "10.0.0.5");
  EXPECT_DOUBLE_EQ(*group().real(CastShared::Key::hostAt), CastShared::now());
  EXPECT_TRUE(test::mainUntil([&] { return hostNotes == 1; }));
  EXPECT_EQ(controlLog().back(), "I send: target Ulvo at 10.0.0.5");

  // The user stops: the extension is told why, in the key before the notification.
  std::mutex whyLock;
  std::optional<std::string> whyAtStop;  // read on the notification's own thread
  DarwinNotify stopWatch(CastShared::Note::stop, [&] {
    // Read inside the handler, so the test sees what the extension would see on being notified. If
    // the reason were written after the post, this could come back empty.
    std::optional<std::string> why = group().string(CastShared::Key::stopWhy);
    std::lock_guard guard(whyLock);
    whyAtStop = std::move(why);
  });
  const auto why = [&] {
    std::lock_guard guard(whyLock);
    return whyAtStop;
  };
  control->stop();
  EXPECT_TRUE(test::mainUntil([&] { return why().has_value(); }));
  EXPECT_EQ(why(), "Stop was pressed");
  EXPECT_FALSE(group().string(CastShared::Key::host));
  EXPECT_EQ(calls->take(), (Lines{"discovery stop", "idle on", "CAST stop"}));
  EXPECT_EQ(controlLog().back(), "I cast stopped (was sending): Stop was pressed");

  // A peer found while no send runs is ignored.
  finder->find({"10.0.0.7", 5600, "Late"});
  EXPECT_FALSE(group().string(CastShared::Key::host));
}

TEST_F(Control, ASendTheGlassesCannotBeAskedForEndsAtOnce) {
  session->sends = false;
  control->sendScreen();
  // Neither discovery nor the picker was started, so there is nothing to undo and no stop command
  // follows.
  EXPECT_EQ(calls->take(), Lines{"CAST receive (not sent)"});
  EXPECT_EQ(control->mode(), Mode::none);
  EXPECT_EQ(control->message(), notConnected());
}

TEST_F(Control, EndsWhenTheExtensionEndsAfterItWasLive) {
  control->sendScreen();
  // Throws away the calls of the start, so the next comparison holds just those of the ending.
  calls->take();
  extensionPublishes("waiting");
  extensionPublishes("sending");
  group().set(CastShared::Key::why, "the glasses stopped taking pictures");
  extensionPublishes("ended");
  EXPECT_EQ(control->mode(), Mode::none);
  // Shorter than the list stop() gives: the idle setting is not touched, and no reason is left for
  // the extension, which has already ended by itself.
  EXPECT_EQ(calls->take(), (Lines{"discovery stop", "CAST stop"}));
  EXPECT_EQ(control->message(), S::t("cast_stopped_why", std::string("the glasses stopped taking pictures")));
  EXPECT_EQ(controlLog().back(), "I broadcast ended: the glasses stopped taking pictures");
  EXPECT_FALSE(group().string(CastShared::Key::stopWhy));
  // The extension's lines reached the app's log under "Broadcast".
  EXPECT_EQ(test::logLinesOf("Broadcast").size(), 3u);

  // Without a reason from the extension: the capture ended.
  control->sendScreen();
  // The first half of the test left its reason in the shared defaults; with it still there the
  // fallback text would not be reached.
  group().remove(CastShared::Key::why);
  // Any live state before the end will do: here it is connecting, above it was waiting and
  // sending.
  extensionPublishes("connecting");
  extensionPublishes("ended");
  EXPECT_EQ(control->message(), S::t("cast_stopped_why", S::t("cast_capture_ended")));
}

TEST_F(Control, TheSupervisionTimerEndsABroadcastThatWentStale) {
  control->sendScreen();
  // Written without a notification, so the controller can learn of it by its timer alone.
  group().set(CastShared::Key::state, "sending");
  group().set(CastShared::Key::beat, CastShared::now());
  clock->advance(1s);  // seen live
  clock->advance(6s);  // the beat is 7 s old: stale
  EXPECT_EQ(control->mode(), Mode::none);
  EXPECT_EQ(control->message(), S::t("cast_stopped_why", S::t("cast_capture_ended")));
}

TEST_F(Control, GivesUpWhenNoBroadcastStartsWithinSixtySeconds) {
  control->sendScreen();
  extensionPublishes("ended");  // before it was ever live: nothing
  EXPECT_EQ(control->mode(), Mode::sending);
  // Exactly 60 s is still within the limit; the cast ends at the check one second later.
  clock->advance(60s);
  EXPECT_EQ(control->mode(), Mode::sending);
  clock->advance(1s);
  EXPECT_EQ(control->mode(), Mode::none);
  // Here the reason is stored for the extension, unlike when the extension ends on its own.
  EXPECT_EQ(group().string(CastShared::Key::stopWhy), "Ulvo Tavro saw no broadcast running for 60 s");
  auto log = controlLog();
  // Guards the index two from the end just below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "I no broadcast was started — the sheet was dismissed");
  EXPECT_EQ(log.back(), "I cast stopped (was sending): Ulvo Tavro saw no broadcast running for 60 s");
  EXPECT_EQ(control->message(), std::nullopt) << "log lines only";
}

TEST_F(Control, TakesOverABroadcastStartedOutsideTheApp) {
  // Stale, idle, or already past waiting: nothing is taken over.
  extensionPublishes("waiting", 6.0);
  extensionPublishes("idle");
  extensionPublishes("connecting");
  extensionPublishes("sending");
  // Now state and beat would both do, but the glasses are not connected.
  session->up = false;
  extensionPublishes("waiting");
  EXPECT_EQ(control->mode(), Mode::none);
  EXPECT_TRUE(calls->take().empty());

  session->up = true;
  extensionPublishes("waiting", 5.9);
  EXPECT_EQ(control->mode(), Mode::sending);
  EXPECT_EQ(calls->take(), (Lines{"CAST receive", "discovery start"})) << "no sheet: the broadcast runs";
  // The first line in the log, so none of the five refusals above wrote anything.
  EXPECT_EQ(controlLog().front(), "I a broadcast started outside the app — setting up the glasses");
  // Seen live at once: its end ends the cast.
  extensionPublishes("ended");
  EXPECT_EQ(control->mode(), Mode::none);
}

TEST_F(Control, EveryStopTellsTheGlassesAndEndsOnPortrait) {
  // Stopping with no cast running still sends the command, so glasses that are casting without the
  // controller knowing are stopped too.
  control->stop();
  EXPECT_EQ(calls->take(), (Lines{"discovery stop", "idle on", "CAST stop"}));
  EXPECT_EQ(controlLog().back(), "I cast stopped (was none): Stop was pressed");
  // Without a window the viewer is not shown, yet the end of the cast asks for portrait.
  screen->hasWindow = false;
  control->receive();
  EXPECT_FALSE(control->showingReceiver());
  calls->take();
  control->stop("done");
  // The same as the end of a shown viewer but without the dismissal, as nothing was presented.
  EXPECT_EQ(calls->take(), (Lines{"discovery stop", "receiver stop", "orientations 2", "idle on", "CAST stop"}));
}
