#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <thread>

#include "Assistant/Models/PhoneModels.h"
#include "TestHome.h"

using namespace tavro;
namespace fs = std::filesystem;

TEST(PhoneModelsTest, TheModelsFolderIsAiInApplicationSupport) {
  test::ScopedAppHome home;
  fs::path expected = AppPaths::applicationSupport() / "ai";
  fs::path first, second;
  std::thread a([&] { first = PhoneModels::dir(); });
  std::thread b([&] { second = PhoneModels::dir(); });
  a.join();
  b.join();
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(PhoneModels::dir(), expected);
  char value[16] = {};
  ssize_t n = ::getxattr(expected.c_str(), "user.xdg.robots.backup", value, sizeof value);
  if (n >= 0) {
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "false");
  } else {
    EXPECT_EQ(errno, ENOTSUP);  // a file system without user attributes
  }
}

TEST(PhoneModelsTest, AnOverrideIsCreatedAndReturnedAsIs) {
  test::ScopedAppHome home;
  PhoneModels::rootOverride = home.path() / "deep" / "models";
  EXPECT_EQ(PhoneModels::dir(), home.path() / "deep" / "models");
  EXPECT_TRUE(fs::is_directory(home.path() / "deep" / "models"));
  PhoneModels::rootOverride.reset();
}
