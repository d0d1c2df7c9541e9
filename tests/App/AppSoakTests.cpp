// A soak run: the app on an X display of its own (Xvfb) against the simulated glasses for
// ULVO_SOAK_MINUTES minutes (10 by default), driven as the end-to-end tests drive it (the UI
// report and xdotool), while the glasses go off the air every 30 s, their process is killed and
// started again every 3 minutes, their status changes every few seconds, they PING, and speak a WAV
// file every minute. It prints reconnect times, losses, the app's memory, descriptors and threads,
// and every error line of its log, and fails when a limit is passed. Casting stays on loopback and
// the radio is the run's own. Run by `scripts/soak` on the release build; ctest label `soak`.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "AppEndToEnd.h"
#include "Link/BleCentral.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/UserDefaults.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Clock = steady_clock;
using test::AppEndToEnd;
using test::Shown;

constexpr const char* ADDRESS = "C0:11:22:33:44:55";
constexpr auto DROP_EVERY = seconds(30);
constexpr auto RESTART_EVERY = minutes(3);
constexpr auto STATUS_EVERY = seconds(5);
constexpr auto PING_EVERY = seconds(10);
constexpr auto MINUTELY = minutes(1);
// A status change made while the link is up is on the screen within this of the glasses' answer
// that carries it, or it is lost. The phone asks every 2 s, so from the change itself it may take
// up to that poll longer.
constexpr auto STATUS_SHOWN_WITHIN = seconds(2);
constexpr auto STATUS_ASKED_WITHIN = seconds(4);
// A PING while the link is up has its PONG within this, or it is lost.
constexpr auto PONG_WITHIN = seconds(5);
constexpr auto RECONNECT_WITHIN = seconds(30);
constexpr double MEMORY_GROWTH_LIMIT = 0.10;

double secondsOf(Clock::duration d) {
  return duration<double>(d).count();
}

struct Figures {
  std::vector<double> dropReconnects, restartReconnects;  // seconds
  int reconnectsMissed = 0;
  int pings = 0, pingsLost = 0, pingsNotSent = 0;
  std::vector<double> statusShown;     // seconds from the change to the screen
  std::vector<double> statusAnswered;  // seconds from the glasses' answer that carries it
  int statusLost = 0;
  int speeches = 0, transcribed = 0;
  int casts = 0, castsShown = 0;
  int strokes = 0, strokesArrived = 0;
  bool settingChanged = false;
};

std::string median(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char out[32];
  std::snprintf(out, sizeof out, "%.2f s", v[v.size() / 2]);
  return out;
}
std::string worst(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.2f s", *std::max_element(v.begin(), v.end()));
  return out;
}

// What the kernel says of a process. Descriptors on files under `ignore` (the UI report the app
// writes for the run four times a second) are not counted.
struct Usage {
  long rssKb = 0;
  long descriptors = 0;
  long threads = 0;
  std::vector<std::string> open;  // what the descriptors name
  std::vector<std::string> threadNames;
};
Usage usageOf(pid_t pid, const fs::path& ignore) {
  Usage u;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    std::string target = fs::read_symlink(it->path(), linkError).string();
    if (target.rfind(ignore.string(), 0) == 0) continue;
    ++u.descriptors;
    // "socket:[1234]" and "pipe:[1234]" by their kind: a socket that replaced another is no growth.
    if (auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
    u.open.push_back(target);
  }
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    u.threadNames.push_back(name);
  }
  std::sort(u.open.begin(), u.open.end());
  std::sort(u.threadNames.begin(), u.threadNames.end());
  return u;
}

class AppSoak : public AppEndToEnd {
 protected:
  void SetUp() override {
    AppEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::signal(SIGPIPE, SIG_IGN);  // a command to glasses that just died must not end the run
    if (const char* m = std::getenv("ULVO_SOAK_MINUTES"); m && std::atoi(m) > 0) runFor = minutes(std::atoi(m));
    // The app finds the pinned glasses by itself, so the run begins on the glasses' settings.
    ::setenv("ULVO_HOME", home.string().c_str(), 1);
    UserDefaults(AppPaths::preferences() / "defaults.json")
        .set(BleCentral::pinKey, identifierForAddress(*parseAddress(ADDRESS)).upper());
    // The speech pack of the fixtures in the models folder.
    const fs::path pack = AppPaths::applicationSupport() / "ai" / "sherpa" / "sv";
    fs::create_directories(pack);
    fs::copy(fs::path(SPEECH_FIXTURES) / "sherpa" / "packs" / "sense_voice", pack,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    if (app) app->stop(SIGINT);
    app.reset();
    stopGlasses(false);
    ::unsetenv("ULVO_HOME");
  }

  std::string logs() const override { return appLog() + "\n--- glasses:\n" + test::fileText(simLog); }

  // ---- the simulated glasses, one process after another, each with its own log and record

  void startGlasses() {
    ++instance;
    notSent = 0;
    simLog = dir.path() / ("sim-" + std::to_string(instance) + ".log");
    record = dir.path() / ("record-" + std::to_string(instance) + ".bin");
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    test::ChildProcess::Options o = options();
    o.passOn = {{in[0], 0}};
    // Verbose: every message is printed, so the run sees when the glasses answer a status poll.
    glasses.emplace(std::vector<std::string>{ULVO_GLASSES_SIM, "--radio", radio.string(), "--record", record.string(),
                                             "--address", ADDRESS, "--verbose"},
                    simLog, o);
    ::close(in[0]);
    simIn = in[1];
    ASSERT_TRUE(test::waitForText(simLog, "the radio at")) << test::fileText(simLog);
  }
  void stopGlasses(bool kill) {
    if (glasses) kill ? glasses->kill() : (void)glasses->stop();
    glasses.reset();
    if (simIn >= 0) ::close(simIn);
    simIn = -1;
  }
  // A line typed at the glasses.
  void type(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(simIn, l.data(), l.size()), static_cast<ssize_t>(l.size())) << line;
  }
  std::size_t simSaid(const std::string& text) const {
    const std::string all = test::fileText(simLog);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::vector<Framer::Message> recorded() const { return test::readGlassesRecord(record); }
  // Messages of the phone's that `match`.
  std::size_t recordedWhere(const std::function<bool(const Framer::Message&)>& match) const {
    std::size_t n = 0;
    for (const auto& m : recorded()) n += match(m);
    return n;
  }
  std::size_t padMoves() const {
    return recordedWhere([](const Framer::Message& m) {
      return m.op == Wire::PAD && !m.payload.empty() && m.payload[0] == Wire::PAD_MOVE;
    });
  }
  std::size_t settingsChanges() const {
    return recordedWhere([](const Framer::Message& m) {
      return m.op == Wire::CFG_GET && Wire::text(Wire::parse(m.payload), "op") == std::optional<std::string>("set");
    });
  }

  // ---- the window

  bool connected() const { return find("Connected to Ulvo").has_value(); }
  // Home, and nothing over it: the cast viewer covers it without taking it from the report.
  bool onHome() const { return connected() && find("Show glasses") && !find("Stop watching"); }
  bool waitForHome(seconds limit = seconds(30)) const {
    return waitFor([&] { return onHome(); }, limit);
  }
  bool back() {
    auto chevron = find("chevron.left", "symbol");
    return chevron && click(chevron->midX(), chevron->midY());
  }

  // ---- the activities; each starts and ends on Home with the link up

  void dropTheLink() {
    type("power off");
    ASSERT_TRUE(waitFor([&] { return !connected(); }, seconds(10))) << "the link did not drop\n" << logs();
    std::this_thread::sleep_for(seconds(1));
    const auto on = Clock::now();
    type("power on");
    if (!waitFor([&] { return connected(); }, RECONNECT_WITHIN)) {
      ++figures.reconnectsMissed;
      ADD_FAILURE() << "no reconnect within 30 s of power on\n" << logs();
      return;
    }
    figures.dropReconnects.push_back(secondsOf(Clock::now() - on));
  }

  void restartTheGlasses() {
    stopGlasses(true);
    ASSERT_TRUE(waitFor([&] { return !connected(); }, seconds(15))) << "the link outlived the glasses\n" << logs();
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(startGlasses());
    // Up again, and with the new glasses: the phone greeted them.
    if (!waitFor(
            [&] { return connected() && recordedWhere([](const Framer::Message& m) { return m.op == Wire::HELLO; }); },
            RECONNECT_WITHIN)) {
      ++figures.reconnectsMissed;
      ADD_FAILURE() << "no reconnect within 30 s of the glasses' restart\n" << logs();
      return;
    }
    figures.restartReconnects.push_back(secondsOf(Clock::now() - started));
  }

  void changeTheStatus() {
    // Battery levels that no other figure on Home shows.
    battery = battery >= 38 ? 11 : battery + 1;
    const std::string shown = std::to_string(battery) + "%";
    if (find(shown)) return;
    const std::size_t from = test::fileText(simLog).size();
    const std::string level = "\"battery\":" + std::to_string(battery);
    // The glasses' SYS answer that carries the new level.
    auto answered = [&] {
      const std::string said = test::fileText(simLog).substr(from);
      for (auto at = said.find("glasses → phone  SYS "); at != std::string::npos;
           at = said.find("glasses → phone  SYS ", at + 1)) {
        const std::string line = said.substr(at, said.find('\n', at) - at);
        if (line.find(level + ",") != std::string::npos || line.find(level + "}") != std::string::npos) return true;
      }
      return false;
    };
    type("status battery " + std::to_string(battery));
    const auto made = Clock::now();
    std::optional<Clock::time_point> answeredAt, shownAt;
    waitFor(
        [&] {
          const auto now = Clock::now();
          if (!answeredAt && answered()) answeredAt = now;
          if (!shownAt && find(shown)) shownAt = now;
          return (answeredAt && shownAt) || !connected();
        },
        seconds(10));
    if (!connected()) return;  // the link went; not a change made while it was up
    if (shownAt && !answeredAt) answeredAt = shownAt;
    const bool asked = answeredAt && *answeredAt - made <= STATUS_ASKED_WITHIN;
    const bool onScreen = shownAt && answeredAt && *shownAt - *answeredAt <= STATUS_SHOWN_WITHIN;
    if (shownAt) {
      figures.statusShown.push_back(secondsOf(*shownAt - made));
      figures.statusAnswered.push_back(secondsOf(*shownAt - *answeredAt));
    }
    if (!asked || !onScreen) {
      ++figures.statusLost;
      ADD_FAILURE() << "battery " << shown
                    << (asked ? " not shown within 2 s of the glasses' answer" : " not asked for within 4 s") << "\n"
                    << logs();
    }
  }
  void ping() {
    const std::string text = "soak-" + std::to_string(++pings);
    const std::size_t sent = simSaid("sent\n");
    type("ping " + text);
    if (!waitFor([&] { return simSaid("sent\n") > sent || simSaid("no phone on the link") > notSent; }, seconds(5))) {
      ADD_FAILURE() << "the glasses did not answer the ping command\n" << logs();
      return;
    }
    if (simSaid("no phone on the link") > notSent) {
      notSent = simSaid("no phone on the link");
      ++figures.pingsNotSent;
      return;
    }
    ++figures.pings;
    const Bytes payload = toBytes(text);
    const bool ponged = waitFor(
        [&] {
          for (const auto& m : recorded()) {
            if (m.op == Wire::PONG && m.payload == payload) return true;
          }
          return false;
        },
        duration_cast<seconds>(PONG_WITHIN));
    if (!ponged) {
      ++figures.pingsLost;
      ADD_FAILURE() << "no PONG for " << text << "\n" << logs();
    }
  }

  void speak() {
    ++figures.speeches;
    const std::size_t finals = simSaid("FINAL ");
    type("mode transcribe en");
    type(std::string("say ") + SOAK_WAV);
    if (waitFor([&] { return simSaid("FINAL ") > finals; }, seconds(30))) {
      ++figures.transcribed;
    } else {
      ADD_FAILURE() << "the WAV was not transcribed\n" << logs();
    }
  }

  void castTheGlassesScreen() {
    ++figures.casts;
    const std::size_t sending = simSaid("cast: sending to 127.0.0.1");
    const std::size_t stopped = simSaid("cast: stopped sending");
    ASSERT_TRUE(clickText("Show glasses")) << "no cast tile\n" << logs();
    // The viewer comes with its stop button and the placeholder, which goes with the first picture.
    ASSERT_TRUE(waitForText("Stop watching", seconds(10))) << "no viewer\n" << logs();
    const bool shown = waitFor([&] { return simSaid("cast: sending to 127.0.0.1") > sending; }, seconds(15)) &&
                       waitFor([&] { return !find("Waiting for a picture…"); }, seconds(15));
    std::this_thread::sleep_for(seconds(4));
    if (shown) {
      ++figures.castsShown;
    } else {
      ADD_FAILURE() << "the glasses' screen was not shown\n" << logs();
    }
    // The stop button hides while pictures come; a tap brings it back.
    if (!find("Stop watching")) {
      click(195, 420);
      ASSERT_TRUE(waitForText("Stop watching", seconds(5))) << logs();
    }
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(clickText("Stop watching")) << logs();
    ASSERT_TRUE(waitForHome()) << "the viewer did not close\n" << logs();
    EXPECT_TRUE(waitFor([&] { return simSaid("cast: stopped sending") > stopped; }, seconds(10)))
        << "the glasses were not told to stop\n"
        << logs();
  }

  void strokeTheTouchpad() {
    ++figures.strokes;
    ASSERT_TRUE(clickText("Touchpad & keyboard")) << logs();
    ASSERT_TRUE(waitForText("Left click", seconds(15))) << logs();
    std::this_thread::sleep_for(milliseconds(600));
    auto pad = find("Touchpad");
    ASSERT_TRUE(pad) << logs();
    const std::size_t moves = padMoves();
    ASSERT_TRUE(stroke(pad->midX() - 60, pad->midY() + 60, pad->midX() + 60, pad->midY() + 60, false));
    if (waitFor([&] { return padMoves() > moves; }, seconds(10))) {
      ++figures.strokesArrived;
    } else {
      ADD_FAILURE() << "the stroke did not reach the glasses\n" << logs();
    }
    std::this_thread::sleep_for(milliseconds(400));
    ASSERT_TRUE(back()) << "no way back from the touchpad\n" << logs();
    ASSERT_TRUE(waitForHome()) << logs();
  }

  // The glasses' own settings, where the run begins: one change reaches the glasses.
  void changeAGlassesSetting() {
    ASSERT_TRUE(waitForText("Sound", seconds(40))) << logs();
    std::this_thread::sleep_for(milliseconds(600));
    ASSERT_TRUE(clickText("Sound")) << logs();
    ASSERT_TRUE(waitForText("Touch sounds", seconds(20))) << logs();
    std::this_thread::sleep_for(milliseconds(600));
    const std::size_t changes = settingsChanges();
    std::optional<Shown> row = find("Touch sounds");
    ASSERT_TRUE(row) << logs();
    ASSERT_TRUE(click(340, row->midY())) << logs();  // its switch, at the row's right end
    figures.settingChanged = waitFor([&] { return settingsChanges() > changes; }, seconds(10));
    EXPECT_TRUE(figures.settingChanged) << "the setting did not reach the glasses\n" << logs();
    ASSERT_TRUE(back());
    ASSERT_TRUE(waitForText("Settings on the glasses", seconds(10))) << logs();
    std::this_thread::sleep_for(milliseconds(600));
    ASSERT_TRUE(back());
    ASSERT_TRUE(waitForHome()) << logs();
  }
  // The fewest descriptors and threads of five looks a second apart: a thread that is just ending
  // is no growth.
  Usage settledUsage() {
    Usage least = usageOf(app->pid(), report);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(seconds(1));
      Usage u = usageOf(app->pid(), report);
      if (u.descriptors < least.descriptors) {
        least.descriptors = u.descriptors;
        least.open = u.open;
      }
      if (u.threads < least.threads) {
        least.threads = u.threads;
        least.threadNames = u.threadNames;
      }
      least.rssKb = u.rssKb;
    }
    return least;
  }

  std::vector<std::string> errorLines() const {
    static const std::regex line(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} E .*)");
    std::vector<std::string> out;
    std::istringstream in(appLog());
    for (std::string l; std::getline(in, l);) {
      if (std::regex_match(l, line)) out.push_back(l);
    }
    return out;
  }

  minutes runFor{10};
  int instance = 0;
  fs::path simLog, record;
  int simIn = -1;
  int battery = 11;
  int pings = 0;
  std::size_t notSent = 0;
  Figures figures;
};

TEST_F(AppSoak, TheAppHoldsUpAgainstGlassesThatComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(startGlasses());
  startApp({"--open", "glassesSettings"});
  ASSERT_TRUE(waitForText("Skip")) << logs();
  ASSERT_FALSE(window().empty()) << test::fileText(dir.path() / "search.log");
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(clickText("Skip"));
  ASSERT_NO_FATAL_FAILURE(changeAGlassesSetting());
  const Usage atStart = settledUsage();

  const auto began = Clock::now();
  const auto end = began + runFor;
  auto nextDrop = began + DROP_EVERY, nextRestart = began + RESTART_EVERY;
  auto nextStatus = began + seconds(2), nextPing = began + seconds(4);
  auto nextSpeech = began + seconds(10), nextCast = began + seconds(20), nextStroke = began + seconds(40);
  std::optional<Usage> afterFirstRestart;
  int drops = 0, restarts = 0;
  while (Clock::now() < end) {
    const auto due = std::min({nextDrop, nextRestart, nextStatus, nextPing, nextSpeech, nextCast, nextStroke});
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    const auto now = Clock::now();
    if (now >= nextRestart) {
      // The restart stands in for the drop it falls on.
      ASSERT_NO_FATAL_FAILURE(restartTheGlasses());
      ++restarts;
      nextRestart += RESTART_EVERY;
      nextDrop = std::max(nextDrop, Clock::now() + seconds(5));
      if (!afterFirstRestart) {
        std::this_thread::sleep_for(seconds(3));
        afterFirstRestart = settledUsage();
      }
    } else if (now >= nextDrop) {
      ASSERT_NO_FATAL_FAILURE(dropTheLink());
      ++drops;
      nextDrop += DROP_EVERY;
    } else if (now >= nextSpeech) {
      ASSERT_NO_FATAL_FAILURE(speak());
      nextSpeech += MINUTELY;
    } else if (now >= nextCast) {
      ASSERT_NO_FATAL_FAILURE(castTheGlassesScreen());
      nextCast += MINUTELY;
    } else if (now >= nextStroke) {
      ASSERT_NO_FATAL_FAILURE(strokeTheTouchpad());
      nextStroke += MINUTELY;
    } else if (now >= nextPing) {
      ASSERT_NO_FATAL_FAILURE(ping());
      nextPing = Clock::now() + PING_EVERY;
    } else {
      ASSERT_NO_FATAL_FAILURE(changeTheStatus());
      nextStatus = Clock::now() + STATUS_EVERY;
    }
  }
  ASSERT_TRUE(waitForHome()) << logs();
  std::this_thread::sleep_for(seconds(3));
  const Usage atEnd = settledUsage();
  const Usage warm = afterFirstRestart.value_or(atStart);
  const auto errors = errorLines();
  const Figures& f = figures;
  const double growth = static_cast<double>(atEnd.rssKb - warm.rssKb) / static_cast<double>(warm.rssKb);

  std::printf("soak: %.1f min, %d link drops, %d simulator restarts\n", secondsOf(Clock::now() - began) / 60, drops,
              restarts);
  std::printf("reconnect after a link drop: median %s, worst %s (%zu)\n", median(f.dropReconnects).c_str(),
              worst(f.dropReconnects).c_str(), f.dropReconnects.size());
  std::printf("reconnect after a simulator restart: median %s, worst %s (%zu)\n", median(f.restartReconnects).c_str(),
              worst(f.restartReconnects).c_str(), f.restartReconnects.size());
  std::printf(
      "losses: %d of %d PINGs without a PONG (%d not sent: no link), %d of %zu status changes not on the "
      "screen within 2 s of the glasses' answer (from the answer median %s, worst %s; from the change "
      "median %s, worst %s)\n",
      f.pingsLost, f.pings, f.pingsNotSent, f.statusLost, f.statusShown.size(), median(f.statusAnswered).c_str(),
      worst(f.statusAnswered).c_str(), median(f.statusShown).c_str(), worst(f.statusShown).c_str());
  std::printf(
      "activities: %d of %d WAVs transcribed, %d of %d casts shown, %d of %d strokes at the glasses, "
      "glasses setting %s\n",
      f.transcribed, f.speeches, f.castsShown, f.casts, f.strokesArrived, f.strokes,
      f.settingChanged ? "changed" : "NOT changed");
  std::printf("resident memory: start %.1f MB, after warm-up %.1f MB, end %.1f MB (%+.1f %% after warm-up)\n",
              atStart.rssKb / 1024.0, warm.rssKb / 1024.0, atEnd.rssKb / 1024.0, growth * 100);
  std::printf("descriptors: %ld after the first simulator restart, %ld at the end; threads: %ld, %ld\n",
              warm.descriptors, atEnd.descriptors, warm.threads, atEnd.threads);
  std::printf("error lines in the log: %zu\n", errors.size());
  for (const auto& e : errors) std::printf("  %s\n", e.c_str());

  EXPECT_GE(restarts, 1) << "the run is too short for a simulator restart";
  EXPECT_EQ(f.reconnectsMissed, 0);
  EXPECT_EQ(f.pingsLost, 0);
  EXPECT_EQ(f.statusLost, 0);
  EXPECT_LT(growth, MEMORY_GROWTH_LIMIT);
  auto added = [](const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::vector<std::string> more;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(more));
    std::string out;
    for (const auto& m : more) out += "\n  " + m;
    return out;
  };
  EXPECT_LE(atEnd.descriptors, warm.descriptors) << "opened since:" << added(warm.open, atEnd.open);
  EXPECT_LE(atEnd.threads, warm.threads) << "started since:" << added(warm.threadNames, atEnd.threadNames);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(app->stop(SIGINT), 0) << appLog();
}

}  // namespace
}  // namespace tavro
