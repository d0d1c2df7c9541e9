#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Storage/Files.h"

extern char** environ;

namespace tavro::test {

// A message bus of its own for the test, on a socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    const auto config = folder_.path() / "bus.conf";
    socket_ = folder_.path() / "bus";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << socket_.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string configArg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", "--nofork", configArg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // it warns about fd limits
    spawned_ = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; spawned_ && i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (!spawned_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool up() const { return spawned_ && std::filesystem::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  TempFolder folder_{"ulvo-bus"};
  std::filesystem::path socket_;
  pid_t pid_ = 0;
  bool spawned_ = false;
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
