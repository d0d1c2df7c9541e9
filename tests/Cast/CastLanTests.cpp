// Which addresses the phone's cast sockets take, read from the kernel's own socket lists, and who
// can reach them: on one machine (ULVO_LAN=loopback) and on a small LAN of two namespaces joined
// by a veth pair, where a third address stands for a host outside the phone's subnet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "BeaconFinds.h"
#include "Cast/CastBeacon.h"
#include "Cast/CastNet.h"
#include "Cast/CastReceiver.h"
#include "Cast/CastShared.h"
#include "CastNetSupport.h"
#include "NetNamespaces.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Network/TcpOut.h"
#include "Platform/Network/Udp.h"
#include "Platform/Video/RecordingVideoSink.h"
#include "Tools/GlassesSim/GlassesBeacon.h"

using namespace tavro;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

constexpr const char* OUTSIDER = "10.88.0.2";  // on the glasses' side, outside the phone's subnet
constexpr const char* INTRUDER = "VEZIDIVE/1 ANNOUNCE x 5600 Intruder";

// One datagram from `from` (any free port) to port 5602 of `to`, from the calling thread's
// namespace.
void sendFrom(const std::string& from, const std::string& to, const std::string& text) {
  const int fd = Udp::open();
  Udp::setBeaconOptions(fd, 1);
  ASSERT_TRUE(Udp::bind(fd, from, 0)) << from;
  EXPECT_EQ(Udp::sendTo(fd, text, to, CastShared::beaconPort), static_cast<long>(text.size())) << to;
  Udp::close(fd);
}

// The namespace's UDP sockets, and its listening TCP sockets, as host:port, sorted.
Lines udpHere() {
  Lines out;
  for (const auto& s : test::socketsHere("udp")) out.push_back(s.where());
  std::sort(out.begin(), out.end());
  return out;
}
Lines listenersHere() {
  Lines out;
  for (const auto& s : test::socketsHere("tcp")) {
    if (s.state == 10) out.push_back(s.where());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<CastReceiver> receiver(std::vector<std::string>& events) {
  CastReceiver::Options o;
  o.sink = std::make_shared<RecordingVideoSink>();
  o.audioOutput = ManualAudioOutput::factory(std::make_shared<ManualAudioOutput::Record>());
  auto rx = CastReceiver::make(o);
  rx->onEvent = [&events](const CastReceiverEvent& e) {
    if (e.kind == CastReceiverEvent::Kind::connected) events.push_back("connected " + e.text);
    if (e.kind == CastReceiverEvent::Kind::listening) events.push_back("listening");
  };
  return rx;
}

bool dials(const std::string& host) {
  try {
    TcpOut::connect(host, CastShared::videoPort, 2.0, std::nullopt);
    return true;
  } catch (const TcpOut::Failure&) {
    return false;
  }
}

bool has(const std::vector<std::string>& events, const std::string& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

}  // namespace

// On one machine both beacons bind the loopback broadcast and the receiver 127.0.0.1: nothing
// listens on the any-address, the two beacons still meet, and a host on the LAN reaches neither.
TEST(CastLan, UnderLoopbackTheCastSocketsStayOnLoopback) {
  NEED_LAN(lan);
  test::ScopedLoopbackLan loopback;
  test::ScopedNetNamespace in(lan->phone);
  const auto address = CastNet::wifiIPv4();
  ASSERT_EQ(address, "127.0.0.1");
  std::vector<std::string> events;
  auto rx = receiver(events);
  rx->start(*address);
  GlassesBeacon glasses("ulvo-sim", 5600, "Ulvo");
  ASSERT_TRUE(glasses.start());
  test::BeaconFinds finds;
  auto beacon = CastBeacon::make([&](const CastPeer& p) { finds.add(p); });
  beacon->start();
  ASSERT_TRUE(beacon->isRunning());

  EXPECT_EQ(udpHere(), (Lines{"127.255.255.255:5602", "127.255.255.255:5602"}));
  EXPECT_EQ(listenersHere(), (Lines{"127.0.0.1:5600", "127.0.0.1:5601"}));

  // Three probes, three answers.
  ASSERT_TRUE(finds.waitFor(3)) << finds.all().size();
  std::this_thread::sleep_for(300ms);
  const int answered = glasses.probesAnswered();
  EXPECT_EQ(answered, 3);
  {
    test::ScopedNetNamespace there(lan->glasses);
    sendFrom(test::VethLan::GLASSES, test::VethLan::PHONE, INTRUDER);
    sendFrom(test::VethLan::GLASSES, "255.255.255.255", INTRUDER);
    sendFrom(test::VethLan::GLASSES, test::VethLan::PHONE, CastBeacon::PROBE);
  }
  std::this_thread::sleep_for(1500ms);
  for (const CastPeer& p : finds.all()) {
    EXPECT_EQ(p, (CastPeer{"127.0.0.1", 5600, "Ulvo"})) << "reported " << p.name << " at " << p.host;
  }
  EXPECT_EQ(glasses.probesAnswered(), answered) << "a probe from the LAN reached the simulated glasses";
  beacon->stop();
  glasses.stop();
  rx->stop();
}

// On a LAN the receiver listens on the address the glasses are told and on no other of the
// phone's addresses; when that address changes, a later start moves the listeners to it.
TEST(CastLan, OnTheLanTheReceiverListensOnTheAddressTheGlassesAreTold) {
  NEED_LAN(lan);
  ASSERT_EQ(lan->phone.run({"ip", "addr", "add", "10.77.0.3/24", "dev", test::VethLan::PHONE_LINK}), 0);
  test::ScopedNetNamespace in(lan->phone);
  const auto address = CastNet::wifiIPv4();
  ASSERT_EQ(address, test::VethLan::PHONE);
  std::vector<std::string> events;
  auto rx = receiver(events);
  rx->start(*address);
  ASSERT_TRUE(test::mainUntil([&] { return has(events, "listening"); }));
  EXPECT_EQ(listenersHere(), (Lines{"10.77.0.1:5600", "10.77.0.1:5601"}));
  {
    test::ScopedNetNamespace there(lan->glasses);
    EXPECT_TRUE(dials(test::VethLan::PHONE));
    EXPECT_FALSE(dials("10.77.0.3"));
  }
  EXPECT_TRUE(test::mainUntil([&] { return has(events, std::string("connected ") + test::VethLan::GLASSES); }));

  rx->start("10.77.0.3");
  EXPECT_EQ(listenersHere(), (Lines{"10.77.0.3:5600", "10.77.0.3:5601"}));
  {
    test::ScopedNetNamespace there(lan->glasses);
    EXPECT_TRUE(dials("10.77.0.3"));
    EXPECT_FALSE(dials(test::VethLan::PHONE));
  }
  rx->stop();
  EXPECT_EQ(listenersHere(), Lines{});
}

// On a LAN the beacon keeps its any-address socket, hears the glasses' broadcast announcement and
// their answers, and drops ANNOUNCEs from outside the phone's subnet, direct or broadcast.
TEST(CastLan, OnTheLanTheBeaconHearsOnlyThePhonesSubnet) {
  NEED_LAN(lan);
  ASSERT_EQ(lan->glasses.run({"ip", "addr", "add", std::string(OUTSIDER) + "/24", "dev", test::VethLan::GLASSES_LINK}),
            0);
  // The phone could answer the outsider, so the kernel's reverse-path check lets its datagrams in.
  ASSERT_EQ(lan->phone.run({"ip", "route", "add", "10.88.0.0/24", "dev", test::VethLan::PHONE_LINK}), 0);
  GlassesBeacon glasses("ulvo-sim", 5600, "Ulvo");
  {
    test::ScopedNetNamespace in(lan->glasses);
    ASSERT_TRUE(glasses.start());
  }
  test::BeaconFinds finds;
  auto beacon = CastBeacon::make([&](const CastPeer& p) { finds.add(p); });
  {
    test::ScopedNetNamespace in(lan->phone);
    beacon->start();
    ASSERT_TRUE(beacon->isRunning());
    EXPECT_EQ(udpHere(), Lines{"0.0.0.0:5602"});
  }
  {
    test::ScopedNetNamespace in(lan->glasses);
    sendFrom(OUTSIDER, test::VethLan::PHONE, INTRUDER);
    sendFrom(OUTSIDER, "255.255.255.255", INTRUDER);
    sendFrom(test::VethLan::GLASSES, "255.255.255.255", "VEZIDIVE/1 ANNOUNCE x 5600 Ulvo");
  }
  // Three answers to the probes and the broadcast.
  ASSERT_TRUE(finds.waitFor(4)) << finds.all().size();
  std::this_thread::sleep_for(1500ms);
  for (const CastPeer& p : finds.all()) {
    EXPECT_EQ(p, (CastPeer{test::VethLan::GLASSES, 5600, "Ulvo"})) << "reported " << p.name << " at " << p.host;
  }
  beacon->stop();
}
