#pragma once

#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Platform/Storage/Files.h"

namespace tavro::test {

// A D-Bus daemon of the test's own (dbus-daemon --session), so that nothing a test does reaches
// the machine's system bus. With `denyBluez` its policy keeps every client away from org.bluez,
// as a distribution's policy keeps users outside the group it names; with `bluezActivatable`
// org.bluez has no owner but the daemon knows a service that would start it, as a system bus
// does before bluetoothd first runs (starting it only fails).
class PrivateBus {
 public:
  enum class Policy { open, denyBluez, bluezActivatable };

  explicit PrivateBus(Policy policy = Policy::open) : folder_("ulvo-bus") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return;
    // Out of the way of the number it takes in the daemon, so that the copy drops close-on-exec.
    int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    fds[1] = writeEnd;
    std::vector<std::string> args{"/usr/bin/dbus-daemon"};
    if (policy == Policy::denyBluez) {
      const std::string denied = R"(
  <policy context="mandatory">
    <deny send_destination="org.bluez"/>
  </policy>)";
      args.push_back("--config-file=" + writeConfig(denied).string());
    } else if (policy == Policy::bluezActivatable) {
      const auto services = folder_.path() / "services";
      std::filesystem::create_directories(services);
      std::ofstream(services / "org.bluez.service") << "[D-BUS Service]\nName=org.bluez\nExec=/bin/false\n";
      args.push_back("--config-file=" + writeConfig("\n  <servicedir>" + services.string() + "</servicedir>").string());
    } else {
      args.push_back("--session");
      args.push_back("--address=unix:tmpdir=/tmp");
    }
    args.insert(args.end(), {"--nofork", "--nopidfile", "--nosyslog", "--print-address=3"});
    daemon_ =
        std::make_unique<ChildProcess>(args, folder_.path() / "bus.out", std::vector<std::pair<int, int>>{{fds[1], 3}});
    ::close(fds[1]);
    // The daemon prints its address once it listens.
    pollfd p{fds[0], POLLIN, 0};
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1) line += c;
    ::close(fds[0]);
    if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
  }
  ~PrivateBus() {
    if (daemon_) daemon_->stop();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  bool up() const { return !address_.empty(); }

 private:
  // A session bus's configuration, open to every client, with `extra` elements added.
  std::filesystem::path writeConfig(const std::string& extra) const {
    const auto config = folder_.path() / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>)" << extra << "\n</busconfig>\n";
    return config;
  }

  TempFolder folder_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// A stand-in service on a bus: its own connection, processed on a thread of its own once the
// service has put up its objects (`serve`). The service calls `stop` first in its destructor, so no
// handler runs on a half-destroyed object.
class BusService {
 public:
  explicit BusService(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0;
  }
  virtual ~BusService() {
    stop();
    sd_bus_flush_close_unref(bus_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool ok() const { return ok_; }

 protected:
  sd_bus* bus() const { return bus_; }
  // Checks one set-up step; a failed one leaves the service not ok.
  void check(int result) { ok_ = ok_ && result >= 0; }
  void serve(const char* name) {
    check(sd_bus_request_name(bus_, name, 0));
    thread_ = std::thread([this] {
      while (!stopping_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavro::test
