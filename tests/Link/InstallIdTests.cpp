#include <gtest/gtest.h>

#include <regex>

#include "App/LinkLog.h"
#include "Link/Keychain.h"
#include "LogLines.h"
#include "Platform/Storage/SecureStore.h"
#include "TestHome.h"

using namespace tavro;

namespace {

int notesMade() {
  return test::countInLog("I Companion: made this install's companion id");
}

}  // namespace

TEST(InstallIdTest, MadeOnceAndKeptAcrossRestarts) {
  test::ScopedAppHome home;
  LinkLog::clear();
  std::string first = companionInstallId();
  EXPECT_TRUE(
      std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(notesMade(), 1);
  EXPECT_EQ(companionInstallId(), first);
  // A restart: nothing in memory, only the store.
  UserDefaults::resetSharedForTesting();
  EXPECT_EQ(companionInstallId(), first);
  EXPECT_EQ(notesMade(), 1);
}

TEST(InstallIdTest, StoredEmptyTextIsKept) {
  test::ScopedAppHome home;
  Keychain::set("install_id", "");
  EXPECT_EQ(companionInstallId(), "");
}

TEST(InstallIdTest, InvalidUtf8IsReplaced) {
  test::ScopedAppHome home;
  SecureStore::add("com.kestrova.vezidive", "install_id", Bytes{0xC3, 0x28});
  std::string id = companionInstallId();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(Keychain::get("install_id"), id);
}

TEST(InstallIdTest, UnreadableStoreGivesAFreshIdEachTime) {
  test::ScopedAppHome home;
  LinkLog::clear();
  SecureStore::setFailingForTesting(true);
  std::string a = companionInstallId();
  std::string b = companionInstallId();
  SecureStore::setFailingForTesting(false);
  EXPECT_NE(a, b);
  EXPECT_EQ(notesMade(), 2);
}

TEST(KeychainTest, SetReplacesTheValue) {
  test::ScopedAppHome home;
  EXPECT_FALSE(Keychain::get("k"));
  Keychain::set("k", "one");
  Keychain::set("k", "two");
  EXPECT_EQ(Keychain::get("k"), "two");
}
