// The built ulvo-glasses-sim: what it says about the radio it serves or joins, and how it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "Platform/Bluetooth/BluetoothAddress.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::fileText;
using test::waitForText;

namespace {

// Runs the real program as child processes. Each test has a temporary folder of its own holding
// the radio socket and one output file per child, so tests cannot meet on the same radio.
class GlassesSimProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path out(const std::string& name) const { return folder.path() / (name + ".out"); }
  // Puts the program's path in front of the arguments. The list is taken by value, so the caller's
  // own stays as it was.
  std::vector<std::string> sim(std::vector<std::string> args) const {
    args.insert(args.begin(), ULVO_GLASSES_SIM);
    return args;
  }

  TempFolder folder{"ulvo-sim-program"};
  // Built from `folder`, so it must stay declared after it: members are initialized in the order
  // of their declaration.
  std::filesystem::path socket = folder.path() / "radio.sock";
};

}  // namespace

TEST_F(GlassesSimProgramTest, SaysWhetherItServesOrJoinsAndWarnsOfASecondDeviceWithItsAddress) {
  const std::string address = formatAddress(randomAddress());
  ChildProcess first(sim({"--radio", socket.string(), "--address", address}), out("first"));
  // The second program may start only once the first is serving. Without this wait either of them
  // could become the server, and the texts expected below would be swapped.
  ASSERT_TRUE(waitForText(out("first"), "ulvo-glasses-sim: serving the radio at " + socket.string() + "\n"))
      << fileText(out("first"));
  ChildProcess second(sim({"--radio", socket.string(), "--address", address}), out("second"));
  ASSERT_TRUE(waitForText(out("second"), "ulvo-glasses-sim: joined the radio at " + socket.string() + "\n"))
      << fileText(out("second"));
  // Both sides must give the warning, the one that serves and the one that joined, since each sees
  // the other's address.
  const std::string warning = "W GlassesSim: a second device with the address " + address + " is on the radio";
  EXPECT_TRUE(waitForText(out("first"), warning)) << fileText(out("first"));
  EXPECT_TRUE(waitForText(out("second"), warning)) << fileText(out("second"));

  // The one that served ends cleanly: the other says so and takes the radio over.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_TRUE(waitForText(out("second"), "ulvo-glasses-sim: the radio at " + socket.string() + " went away"));
  EXPECT_TRUE(waitForText(out("second"), "ulvo-glasses-sim: serving the radio at " + socket.string() + "\n"))
      << fileText(out("second"));
  // The path must hold a socket again after the first program has gone, now that of the second.
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  EXPECT_EQ(second.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "a clean exit removes the socket";
}

TEST_F(GlassesSimProgramTest, EndsWithTheReasonWhenTheRadioCanBeNeitherServedNorJoined) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ChildProcess::Options options;
    std::string reason;
  };
  // With these variables unset, and no --radio in that row, the path has to come from HOME, which
  // points to a place where nothing can be created.
  ChildProcess::Options noHome;
  noHome.set = {"HOME=/proc/no-home-here"};
  noHome.unset = {"ULVO_HOME", "ULVO_RADIO_SOCKET", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
  const Case cases[] = {
      {"a missing folder", {"--radio", (folder.path() / "missing" / "radio.sock").string()}, {}, "cannot lock"},
      {"a folder nobody may write", {"--radio", "/proc/ulvo-radio.sock"}, {}, "cannot lock"},
      {"a path too long for a socket",
       {"--radio", (folder.path() / std::string(120, 'x')).string()},
       {},
       "socket path too long"},
      {"a home that cannot be written", {}, noHome, "cannot lock /proc/no-home-here/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The local variable hides the fixture's method of the same name as soon as it is declared,
    // hence `this->`.
    ChildProcess sim(this->sim(c.args), out("refused"), c.options);
    EXPECT_EQ(sim.wait(), 1);
    const std::string said = fileText(out("refused"));
    EXPECT_NE(said.find("ulvo-glasses-sim: cannot serve or join the radio at "), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    // A program that fails must not have claimed to serve before it ended.
    EXPECT_EQ(said.find("serving the radio"), std::string::npos) << said;
  }
}

TEST_F(GlassesSimProgramTest, AClosedStandardOutputDoesNotEndIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads what it says
  ChildProcess::Options options;
  // The child writes into a pipe without a reader. By default such a write raises SIGPIPE, which
  // ends a process.
  options.stdoutFd = fds[1];
  ChildProcess sim(this->sim({"--radio", socket.string()}), out("closed"), options);
  ::close(fds[1]);
  // With its output unreadable, the appearance of the socket is the sign that the program is up.
  // The limit is in real time, since this is a separate process.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::is_socket(socket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::is_socket(socket));
  EXPECT_EQ(sim.stop(), 0);
  // An exit code of 0 together with no signal tells an orderly end from one forced by the broken
  // pipe.
  EXPECT_EQ(sim.endedBySignal(), 0);
}
