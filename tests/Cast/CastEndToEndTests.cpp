// The phone's side of casting against the simulated glasses in a process of their own, on two
// networks: one machine with ULVO_LAN=loopback, inside a network namespace of the test's own, and
// a LAN of two namespaces joined by a veth pair, the glasses in one and the phone in the other. So
// the fixed cast ports and the beacon's broadcasts meet nobody else. The glasses are reached over
// the simulated radio through the real companion session. Prints the latency measured with the
// frame-number marker and the time to the first picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Cast/CastControl.h"
#include "Cast/CastReceiver.h"
#include "Cast/CastShared.h"
#include "CastFakes.h"
#include "CastStreams.h"
#include "ChildProcess.h"
#include "Link/BleCentral.h"
#include "Link/Companion.h"
#include "Link/PhoneLocation.h"
#include "NetNamespaces.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Bluetooth/RadioSocket.h"
#include "Platform/Bluetooth/RadioSocketServer.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Broadcast/BroadcastPickerView.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/LocalNotify/RecordingNotifications.h"
#include "Platform/Location/SimLocation.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Network/FakeDnsSd.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"
#include "TestHome.h"
#include "Tools/GlassesSim/GlassesCast.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

double percentile(const std::vector<double>& v, double p) {
  return GlassesCastReport::percentile(v, p);
}

// The screen of the test: reads the frame number of every picture when it is shown.
class MarkerSink final : public VideoSink {
 public:
  struct Shown {
    int frame;
    std::int64_t atUs;
  };
  void show(DecodedPicture p) override {
    const std::int64_t at = hostClockUs();
    auto n = test::frameNumberOf(p);
    std::lock_guard lock(mutex_);
    if (n) {
      shown_.push_back({*n, at});
    } else {
      ++unread_;
    }
  }
  void clear() override {}
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  int unread() const {
    std::lock_guard lock(mutex_);
    return unread_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  int unread_ = 0;
};

enum class Network { loopback, lan };

class CastEndToEnd : public ::testing::TestWithParam<Network> {
 protected:
  void SetUp() override {
    std::string why;
    if (onLan()) {
      lan_ = test::VethLan::make(&why);
      if (!lan_) GTEST_SKIP() << why;
      in_ = std::make_unique<test::ScopedNetNamespace>(lan_->phone);
      // Nothing browses or publishes through the machine's own DNS-SD daemon: the beacon finds them.
      dnsSd_ = FakeDnsSd::install();
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_.path() / "no-bus").string()).c_str(), 1);
    } else {
      auto ns = test::NetNamespace::fresh(&why);
      if (!ns) GTEST_SKIP() << why;
      ns_ = std::move(*ns);
      in_ = std::make_unique<test::ScopedNetNamespace>(ns_);
      ::setenv("ULVO_LAN", "loopback", 1);
    }
    DispatchQueue::drainMain();
    home_ = std::make_unique<test::ScopedAppHome>();
    ::setenv("ULVO_HOME", home_->path().c_str(), 1);
    ::setenv("ULVO_BROADCAST_EXTENSION", UlvoTavroBroadcast_PATH, 1);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    LinkLog::clear();

    const auto socket = folder_.path() / "radio.sock";
    server_ = RadioSocketServer::serve(SimRadio::make(), socket);
    ASSERT_TRUE(server_);
    const BluetoothAddress address = randomAddress();
    UserDefaults::standard().set(BleCentral::pinKey, identifierForAddress(address).upper());
    Companion::Parts parts;
    parts.central = SimCentralManager::factory([socket] { return RadioSocket::connect(socket); });
    parts.brain = [](CompanionBrain::Send) { return std::shared_ptr<CompanionBrain>(); };
    parts.location = PhoneLocation::make({SimLocation::make()->factory(), std::make_shared<RecordingNotifications>()});
    companion_ = Companion::make(parts);
    Companion::setSharedForTesting(companion_);
    companion_->start();
    {
      // The glasses run on their side of the LAN; on loopback beside the phone.
      std::optional<test::ScopedNetNamespace> there;
      if (onLan()) there.emplace(lan_->glasses);
      glasses_ = std::make_unique<test::ChildProcess>(
          std::vector<std::string>{ULVO_GLASSES_SIM, "--radio", socket.string(), "--address", formatAddress(address)},
          output_);
    }
    ASSERT_TRUE(glasses_->spawned());
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return companion_->isUp(); }, 30s)) << glassesSaid();
  }

  void TearDown() override {
    control_.reset();
    if (glasses_) glasses_->stop();
    Companion::setSharedForTesting(nullptr);
    companion_.reset();
    for (const char* v : {"ULVO_HOME", "ULVO_LAN", "ULVO_BROADCAST_EXTENSION", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE",
                          "DBUS_SYSTEM_BUS_ADDRESS"})
      ::unsetenv(v);
  }

  bool onLan() const { return GetParam() == Network::lan; }
  // Where the glasses are told to send, and where the phone finds them.
  std::string phoneHost() const { return onLan() ? test::VethLan::PHONE : "127.0.0.1"; }
  std::string glassesHost() const { return onLan() ? test::VethLan::GLASSES : "127.0.0.1"; }

  std::string glassesSaid() const { return toText(readWholeFile(output_).value_or(Bytes{})); }
  // The complete lines the glasses printed that begin with `prefix`, in order.
  std::vector<std::string> glassesLines(const std::string& prefix) const {
    const std::string all = glassesSaid();
    const std::string mark = "ulvo-glasses-sim: " + prefix;
    std::vector<std::string> lines;
    for (auto at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
      auto end = all.find('\n', at);
      if (end == std::string::npos) break;
      lines.push_back(all.substr(at + 18, end - at - 18));
    }
    return lines;
  }
  // The first of them.
  std::optional<std::string> glassesLine(const std::string& prefix) const {
    auto lines = glassesLines(prefix);
    if (lines.empty()) return std::nullopt;
    return lines.front();
  }

  test::NetNamespace ns_;
  std::unique_ptr<test::VethLan> lan_;
  std::unique_ptr<test::ScopedNetNamespace> in_;
  std::shared_ptr<FakeDnsSd> dnsSd_;
  std::unique_ptr<test::ScopedAppHome> home_;
  TempFolder folder_{"ulvo-cast-e2e"};
  std::filesystem::path output_ = folder_.path() / "glasses.out";
  std::unique_ptr<RadioSocketServer> server_;
  std::shared_ptr<Companion> companion_;
  std::unique_ptr<test::ChildProcess> glasses_;
  std::shared_ptr<CastControl> control_;
};

}  // namespace

TEST_P(CastEndToEnd, ThePhoneShowsTheGlassesScreen) {
  auto sink = std::make_shared<MarkerSink>();
  CastReceiver::Options o;
  o.sink = sink;
  auto calls = std::make_shared<test::CastCalls>();
  control_ = CastControl::make({nullptr, CastReceiver::make(o), nullptr, std::make_shared<test::FakeScreen>(calls)});
  const std::int64_t pressedUs = hostClockUs();
  control_->receive();
  ASSERT_EQ(control_->mode(), CastControl::Mode::receiving) << LinkLog::text();
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return sink->shown().size() >= 150; }, 60s)) << LinkLog::text() << "\n"
                                                                                             << glassesSaid();
  EXPECT_TRUE(control_->rxStreaming());
  EXPECT_EQ(control_->rxStatus(), glassesHost());
  EXPECT_EQ(control_->rxSize(), (CastControl::Size{1280, 720}));
  control_->stop();

  auto sending = glassesLine("cast: sending to " + phoneHost());
  ASSERT_TRUE(sending) << glassesSaid();
  int w = 0, h = 0, fps = 0;
  long long t0 = 0;
  const std::string format = "cast: sending to " + phoneHost() + " (%dx%d, %d fps, frame 0 at %lld us)";
  ASSERT_EQ(std::sscanf(sending->c_str(), format.c_str(), &w, &h, &fps, &t0), 4) << *sending;
  const auto shown = sink->shown();
  std::vector<double> latency;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(shown[i].frame, shown[i - 1].frame) << "pictures in order, none twice";
    }
    const double capturedUs = static_cast<double>(t0) + shown[i].frame * (1e6 / fps);
    latency.push_back((static_cast<double>(shown[i].atUs) - capturedUs) / 1000.0);
  }
  EXPECT_EQ(sink->unread(), 0);
  const double first = static_cast<double>(shown.front().atUs - pressedUs) / 1000.0;
  std::printf(
      "glasses → phone: %zu pictures %dx%d at %d fps, latency median %.1f ms p95 %.1f ms, first picture %.0f ms "
      "after receive\n",
      shown.size(), w, h, fps, percentile(latency, 0.5), percentile(latency, 0.95), first);
  RecordProperty("latency_median_ms", std::to_string(percentile(latency, 0.5)));
  RecordProperty("latency_p95_ms", std::to_string(percentile(latency, 0.95)));
  RecordProperty("first_picture_ms", std::to_string(first));
  // Only a bound that catches a stalled start: the latency depends on the machine's load and on
  // the sanitizers, and its target is met in the release benchmark.
  EXPECT_LT(first, 5000);
}

TEST_P(CastEndToEnd, ThePhoneScreenReachesTheGlassesThroughTheExtension) {
  BroadcastPickerView::setSourceArgsForTesting({"--screen", "synthetic:1179x2556", "--fps", "30", "--audio", "tone"});
  // Everything is the process's own: the session, the receiver, discovery and the app's screen.
  control_ = CastControl::make({});
  const std::int64_t pressedUs = hostClockUs();
  control_->sendScreen();
  ASSERT_EQ(control_->mode(), CastControl::Mode::sending) << LinkLog::text();
  // The beacon finds the glasses; the sheet is open; the user starts the broadcast.
  ASSERT_TRUE(DispatchQueue::runMainUntil(
      [&] { return CastShared::defaults().string(CastShared::Key::host) == std::optional<std::string>(glassesHost()); },
      20s))
      << LinkLog::text() << "\n"
      << glassesSaid();
  ASSERT_NE(BroadcastPickerView::openSheet(), nullptr);
  ASSERT_TRUE(BroadcastPickerView::confirmOpenSheet());
  ASSERT_TRUE(DispatchQueue::runMainUntil(
      [&] { return CastShared::defaults().string(CastShared::Key::state) == std::optional<std::string>("sending"); },
      30s))
      << LinkLog::text();
  const std::int64_t sendingUs = hostClockUs();
  // The stream flows until the glasses have shown and played a fair amount of it. How long that
  // takes is the machine's business (a loaded machine or the thread sanitizer makes a few pictures
  // a second, not thirty); the bound only catches a stream that stalls.
  auto soFar = [&] {
    std::pair<long long, long long> got{0, 0};
    const std::vector<std::string> lines = glassesLines("cast: so far ");
    if (!lines.empty()) {
      std::sscanf(lines.back().c_str(), "cast: so far %lld pictures, %lld sound frames", &got.first, &got.second);
    }
    return got;
  };
  EXPECT_TRUE(DispatchQueue::runMainUntil(
      [&] {
        const auto [pictures, sound] = soFar();
        return pictures > 60 && sound > 100;
      },
      120s))
      << glassesSaid();
  EXPECT_EQ(control_->mode(), CastControl::Mode::sending);
  control_->stop();
  auto end = BroadcastPickerView::takeRunningBroadcast();
  ASSERT_TRUE(end);
  auto how = end->waitEnd(20s);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->error.value_or(""), "Stopped from Ulvo Tavro (Stop was pressed).") << LinkLog::text();
  ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return glassesLine("cast: received ").has_value(); }, 20s))
      << glassesSaid();
  const std::string report = *glassesLine("cast: received ");
  long long pictures = 0;
  int w = 0, h = 0, firstFrame = -1, lastFrame = -1;
  double median = 0, p95 = 0;
  long long sound = 0, outOfOrder = -1;
  ASSERT_EQ(
      std::sscanf(report.c_str(),
                  "cast: received %lld pictures %dx%d, frames %d..%d, latency median %lf ms p95 %lf ms, %lld sound "
                  "frames, %lld out of order",
                  &pictures, &w, &h, &firstFrame, &lastFrame, &median, &p95, &sound, &outOfOrder),
      9)
      << report;
  EXPECT_EQ(w, 498) << report;
  EXPECT_EQ(h, 1080) << report;
  EXPECT_GT(pictures, 60) << report;
  EXPECT_GT(sound, 100) << report;
  // The screen the extension sends once at connection may cross the first picture captured after
  // it, and a still screen may come twice; no other picture arrives after a newer one.
  EXPECT_LE(outOfOrder, 1) << report;
  EXPECT_GT(lastFrame, firstFrame) << report;
  const std::optional<std::string> first = glassesLine("cast: first picture at ");
  ASSERT_TRUE(first) << glassesSaid();
  long long firstUs = 0;
  ASSERT_EQ(std::sscanf(first->c_str(), "cast: first picture at %lld us", &firstUs), 1) << *first;
  // Both clocks are the machine's monotonic one; the picture comes after the press. Only a stalled
  // start is caught: on a loaded machine the beacon alone has taken over three seconds.
  EXPECT_GT(firstUs, pressedUs) << *first;
  EXPECT_LT(firstUs - pressedUs, 15'000'000) << *first;
  std::printf(
      "phone → glasses: %lld pictures %dx%d, latency median %.1f ms p95 %.1f ms, first picture %.0f ms after send "
      "(extension sending after %.0f ms)\n",
      pictures, w, h, median, p95, static_cast<double>(firstUs - pressedUs) / 1000.0,
      static_cast<double>(sendingUs - pressedUs) / 1000.0);
  RecordProperty("first_picture_ms", std::to_string(static_cast<double>(firstUs - pressedUs) / 1000.0));
  RecordProperty("latency_median_ms", std::to_string(median));
  RecordProperty("latency_p95_ms", std::to_string(p95));
}

INSTANTIATE_TEST_SUITE_P(Networks, CastEndToEnd, ::testing::Values(Network::loopback, Network::lan),
                         [](const ::testing::TestParamInfo<Network>& info) {
                           return info.param == Network::lan ? "lan" : "loopback";
                         });
