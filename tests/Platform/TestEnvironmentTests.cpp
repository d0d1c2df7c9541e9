// The environment every test runs in (cmake/TavroTargets.cmake), whatever the shell that started
// ctest exported: a developer who follows the README's advice for running the app (ULVO_LAN,
// ULVO_BLUETOOTH, ...) runs the tests unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

TEST(TestEnvironment, IsTheBuildsOwnWhateverTheShellExported) {
  if (!env("ULVO_HOME")) GTEST_SKIP() << "run outside ctest, which gives the tests their environment";
  EXPECT_TRUE(env("ULVO_HOME")->ends_with("/home")) << *env("ULVO_HOME");
  EXPECT_EQ(env("ULVO_LAN"), "loopback");
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent");
  EXPECT_EQ(env("DISPLAY"), "");
  EXPECT_EQ(env("WAYLAND_DISPLAY"), "");
  for (const char* name : {"ULVO_BLUETOOTH", "ULVO_RADIO_SOCKET", "ULVO_RESOURCES", "ULVO_ACCEL_FORCE",
                           "ULVO_ACCEL_VERDICT", "ULVO_BROADCAST_EXTENSION"}) {
    EXPECT_EQ(env(name), std::nullopt) << name;
  }
}
