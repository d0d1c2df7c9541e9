#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Storage/Files.h"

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
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The bus goes with the test, also when the test is killed or aborts.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);  // it warns about fd limits
      ::execvp(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    spawned_ = pid_ > 0;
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
