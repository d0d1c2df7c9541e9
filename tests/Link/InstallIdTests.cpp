/*
 * Checks that the companion install id is made once, stored, and found again by later calls and
 * later processes. Each test works in its own ScopedAppHome, and the number of log notes tells an
 * id just made from one read back. For the process test the program starts itself: restartApp
 * spawns it with an output path in the environment, the initialiser of restartedApp answers in the
 * child, and the parent reads the id and the output back from files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "Link/Keychain.h"
#include "LogLines.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/SecureStore.h"
#include "TestHome.h"

extern char** environ;

using namespace tavro;

namespace {

// Started with TAVRO_INSTALL_ID_OUT set, this program is the app started again: it writes the
// install id it finds to that file and ends before any test runs.
const bool restartedApp = [] {
  const char* out = std::getenv("TAVRO_INSTALL_ID_OUT");
  if (!out) return false;
  const std::string id = companionInstallId();
  std::FILE* f = std::fopen(out, "w");
  if (f) {
    std::fputs(id.c_str(), f);
    std::fclose(f);
  }
  // _Exit does not flush stdio, so buffered output would be missing from the file the parent
  // reads.
  std::fflush(stdout);
  std::_Exit(f ? 0 : 1);
}();

// Runs this program again as a new process with the given app home; its install id and its
// standard output.
std::pair<std::string, std::string> restartApp(const std::filesystem::path& home) {
  const auto idFile = home / "restarted-id.txt";
  const auto outFile = home / "restarted-out.txt";
  std::vector<std::string> env = {"ULVO_HOME=" + home.string(), "TAVRO_INSTALL_ID_OUT=" + idFile.string()};
  for (char** e = environ; *e; ++e) {
    // The inherited home is dropped, so the child sees one ULVO_HOME: the one given above.
    if (std::strncmp(*e, "ULVO_HOME=", 10) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  // These pointers aim into the strings of env, so env must not change from here until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any failure gives two empty strings, which the caller's comparison with a real id then
  // rejects.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {toText(readWholeFile(idFile).value_or(Bytes{})), toText(readWholeFile(outFile).value_or(Bytes{}))};
}

int notesMade() {
  return test::countInLog("I Companion: made this install's companion id");
}

}  // namespace

TEST(InstallIdTest, MadeOnceThenReadBack) {
  test::ScopedAppHome home;
  LinkLog::clear();
  std::string first = companionInstallId();
  EXPECT_TRUE(
      std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(notesMade(), 1);
  EXPECT_EQ(companionInstallId(), first);
  EXPECT_EQ(notesMade(), 1);
}

TEST(InstallIdTest, ANewProcessOfTheAppFindsTheSameId) {
  ASSERT_FALSE(restartedApp);
  test::ScopedAppHome home;
  const std::string first = companionInstallId();
  for (int restart = 0; restart < 2; ++restart) {
    auto [id, output] = restartApp(home.path());
    EXPECT_EQ(id, first) << "restart " << restart;
    // Equal ids alone do not show where the id came from; the absent note shows that the child
    // read it.
    EXPECT_EQ(output.find("made this install's companion id"), std::string::npos) << output;
  }
}

TEST(InstallIdTest, StoredEmptyTextIsKept) {
  test::ScopedAppHome home;
  // An empty stored value counts as present, so no new id replaces it.
  Keychain::set("install_id", "");
  EXPECT_EQ(companionInstallId(), "");
}

TEST(InstallIdTest, InvalidUtf8IsReplaced) {
  test::ScopedAppHome home;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The bytes are stored raw,
  // below Keychain.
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
  // The switch is static, so it is turned off again before the test ends.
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
