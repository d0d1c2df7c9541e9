// Discovery through a real DNS-SD exchange: two Avahi daemons, each with a D-Bus system bus of
// the test's own, inside the two network namespaces of a veth LAN (and a mount namespace each, so
// their run folders stay theirs). The glasses' side publishes the cast service; the phone's
// discovery browses and resolves it through its daemon. Skipped where namespaces cannot be made
// or the daemons are not installed.
#include <gtest/gtest.h>

#include <fstream>

#include "Cast/CastDiscovery.h"
#include "Cast/CastShared.h"
#include "CastNetSupport.h"
#include "ChildProcess.h"
#include "LogLines.h"
#include "NetNamespaces.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Network/DnsSdPublisher.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A system bus and an Avahi daemon on one interface of one namespace.
class PrivateAvahi {
 public:
  PrivateAvahi(const test::NetNamespace& ns, const std::string& side, const std::string& link, const fs::path& dir) {
    bus_ = dir / (side + ".bus");
    const fs::path busConf = dir / (side + "-bus.conf");
    std::ofstream(busConf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>system</type><listen>unix:path="
                           << bus_.string()
                           << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                              "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    const fs::path avahiConf = dir / (side + "-avahi.conf");
    std::ofstream(avahiConf) << "[server]\nhost-name=ulvo-" << side << "\nuse-ipv4=yes\nuse-ipv6=no\n"
                             << "allow-interfaces=" << link << "\nenable-dbus=yes\n"
                             << "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                             << "publish-workstation=no\n";
    log_ = dir / (side + "-avahi.log");
    test::ScopedNetNamespace in(ns);
    dbus_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + busConf.string(), "--nofork"},
        dir / (side + "-dbus.log"));
    for (int i = 0; i < 500 && !fs::exists(bus_); ++i) std::this_thread::sleep_for(10ms);
    avahi_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                                 "DBUS_SYSTEM_BUS_ADDRESS=" +
                                     busAddress() + " exec /usr/sbin/avahi-daemon -f " + avahiConf.string() +
                                     " --no-drop-root --no-chroot --no-rlimits"},
        log_);
  }
  std::string busAddress() const { return "unix:path=" + bus_.string(); }
  bool ready(std::chrono::milliseconds timeout = 10000ms) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find("Server startup complete") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string log() const { return toText(readWholeFile(log_).value_or(Bytes{})); }

 private:
  fs::path bus_, log_;
  std::unique_ptr<test::ChildProcess> dbus_, avahi_;
};

}  // namespace

TEST(CastDnsSd, DiscoveryResolvesTheGlassesPublishedThroughAvahi) {
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/unshare"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  std::string why;
  auto lan = test::VethLan::make(&why);
  if (!lan) GTEST_SKIP() << why;
  TempFolder dir("ulvo-mdns");
  PrivateAvahi glassesDaemon(lan->glasses, "glasses", test::VethLan::GLASSES_LINK, dir.path());
  PrivateAvahi phoneDaemon(lan->phone, "phone", test::VethLan::PHONE_LINK, dir.path());
  ASSERT_TRUE(glassesDaemon.ready()) << glassesDaemon.log();
  ASSERT_TRUE(phoneDaemon.ready()) << phoneDaemon.log();

  // The glasses' side publishes through its daemon; the client reaches it over its bus.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", glassesDaemon.busAddress().c_str(), 1);
  auto published = DnsSdPublication::publish("Ulvo Glasses", CastShared::bonjourType, 5600, &why);
  ASSERT_TRUE(published) << why;

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", phoneDaemon.busAddress().c_str(), 1);
  LinkLog::clear();
  test::ScopedNetNamespace in(lan->phone);
  auto discovery = CastDiscovery::make();
  std::vector<CastPeer> peers;
  discovery->onPeer = [&](const CastPeer& p) { peers.push_back(p); };
  discovery->start();
  EXPECT_TRUE(test::mainUntil([&] { return !peers.empty(); }, 20000ms)) << LinkLog::text() << phoneDaemon.log();
  discovery->stop();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(peers.empty());
  EXPECT_EQ(peers[0], (CastPeer{test::VethLan::GLASSES, 5600, "Ulvo Glasses"}));
  EXPECT_EQ(test::countInLog("found Ulvo Glasses at 10.77.0.2:5600 (mDNS)"), 1);
}
