// The stand-in refuses to own org.bluez on the machine's own system bus, however the address
// spells the way to its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Storage/Files.h"
#include "Tools/BluezStandIn/BusAddress.h"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

// "/" as D-Bus escapes it, everywhere in the text.
std::string escapedSlashes(const std::string& text) {
  std::string out;
  // Other characters pass unchanged: "/run/dbus" becomes "%2frun%2fdbus".
  for (char c : text) out += c == '/' ? std::string("%2f") : std::string(1, c);
  return out;
}

}  // namespace

// A machine of the test's own: <root>/run/dbus/system_bus_socket is a listening socket and
// <root>/var/run links to ../run, as on Debian.
TEST(BusAddressTest, EveryWayToTheSystemSocketIsRefusedAndOtherBusesAreNot) {
  TempFolder folder("bus");
  const fs::path root = folder.path();
  fs::create_directories(root / "run" / "dbus");
  fs::create_directories(root / "var");
  fs::create_directories(root / "other");
  // A relative target is resolved from the folder that holds the link, here var, so it leads to
  // the run folder under the same root.
  fs::create_symlink("../run", root / "var" / "run");
  const fs::path socket = root / "run" / "dbus" / "system_bus_socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so a long temporary folder would not fit. The strict
  // comparison leaves room for the terminating zero, which the zeroed struct supplies.
  ASSERT_LT(socket.string().size(), sizeof addr.sun_path);
  socket.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket file itself, which has to exist before the hard link below can be
  // made.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  fs::create_symlink(socket, root / "other" / "link");
  fs::create_symlink("../run/dbus", root / "other" / "dir-link");
  // A hard link has nothing to resolve and a path of its own, so comparing paths cannot match it;
  // only the identity of the file can.
  ASSERT_EQ(::link(socket.c_str(), (root / "other" / "hard").c_str()), 0);
  // Passed to namesSystemBus as the names to guard, so the test works on its own folder and not on
  // the machine's bus.
  const std::vector<fs::path> system{socket, root / "var" / "run" / "dbus" / "system_bus_socket"};
  const std::string r = root.string();

  struct Case {
    std::string address;
    bool system;
  };
  // The refused cases include a list whose second address alone names the socket, and a path that
  // follows another key. The accepted ones are near misses: a longer file name, the parent folder,
  // and the same text as an abstract name, which is not a file at all.
  const Case cases[] = {
      {"unix:path=" + r + "/run/dbus/system_bus_socket", true},
      {"unix:path=" + r + "/var/run/dbus/system_bus_socket", true},
      {"unix:path=" + r + "/run/./dbus/system_bus_socket", true},
      {"unix:path=" + r + "/run//dbus/system_bus_socket", true},
      {"unix:path=" + r + "/other/../run/dbus/system_bus_socket", true},
      {"unix:path=" + escapedSlashes(r + "/run/dbus/system_bus_socket"), true},
      {"unix:path=" + r + "/run/%64bus/system_bus_socket", true},  // %64 is "d"
      {"unix:path=" + r + "/other/link", true},
      {"unix:path=" + r + "/other/dir-link/system_bus_socket", true},
      {"unix:path=" + r + "/other/hard", true},  // the same socket by device and inode
      {"unix:path=" + r + "/other/private;unix:path=" + r + "/run/dbus/system_bus_socket", true},
      {"unix:guid=0123abcd,path=" + r + "/run/dbus/system_bus_socket", true},
      {"unix:path=" + r + "/run/dbus/system_bus_socket%", true},  // unreadable: refused
      {"unix:path=" + r + "/run/dbus/system_bus_socket%zz", true},
      {"unix:path=" + r + "/other/private", false},
      {"unix:path=" + r + "/run/dbus/system_bus_socket.private", false},
      {"unix:path=" + r + "/run/dbus", false},
      {"unix:abstract=" + r + "/run/dbus/system_bus_socket", false},
      {"tcp:host=127.0.0.1,port=4000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namesSystemBus(c.address, system), c.system) << c.address;
  ::close(fd);
}

// The machine's own names, whether or not this machine has a system bus.
TEST(BusAddressTest, TheMachinesSystemSocketIsRefusedUnderEverySpelling) {
  TempFolder folder("bus");
  // A symbolic link may point at a path that does not exist, so this works on a machine without a
  // system bus too.
  fs::create_symlink("/run/dbus/system_bus_socket", folder.path() / "link");
  const std::vector<std::string> addresses{
      "unix:path=/run/dbus/system_bus_socket",       "unix:path=/var/run/dbus/system_bus_socket",
      "unix:path=/run/./dbus/system_bus_socket",     "unix:path=/run//dbus/system_bus_socket",
      "unix:path=%2frun%2fdbus%2fsystem_bus_socket", "unix:path=" + (folder.path() / "link").string()};
  for (const std::string& address : addresses) {
    // With no list given, the function falls back on its own names for the system socket, and both
    // the /run and the /var/run form must be among those it recognises.
    EXPECT_TRUE(namesSystemBus(address)) << address;
  }
  // An ordinary path in the test's folder must pass, otherwise a function that refuses everything
  // would satisfy the loop above.
  EXPECT_FALSE(namesSystemBus("unix:path=" + (folder.path() / "bus").string()));
}
