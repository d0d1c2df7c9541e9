/*
 * Checks how addresses are opened and texts are shared on the desktop, and that recording services
 * can replace the real ones. The address tests run on a virtual clock: openAll hands over the
 * addresses, then advances the clock and drains the main queue in turn until the verdicts are in.
 * The share test moves the application's root to a temporary folder first, so the saved file lands
 * there. The last test calls the shared services as the application would and reads the calls back
 * from the recorders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/System/Application.h"
#include "Platform/System/Haptics.h"
#include "Platform/System/IdleTimer.h"
#include "Platform/System/Pasteboard.h"
#include "Platform/System/Share.h"
#include "Platform/System/UrlOpener.h"
#include "ScopedService.h"
#include "TestClock.h"

namespace tavro {
namespace {

// The scheme must be http or https in any letter case, followed by a host that is not empty. The
// host may end at a question mark without a slash. A blank or a line break anywhere rules the
// address out.
TEST(UrlOpener, OnlyWebAddressesWithAHostAreHandedOn) {
  struct Case {
    const char* url;
    bool web;
  };
  const std::vector<Case> cases = {
      {"https://example.org/sponsor", true},
      {"HTTP://example.org", true},
      {"http://example.org?q=1", true},
      {"file:///etc/passwd", false},
      {"app-settings:", false},
      {"mailto:a@example.org", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.org/a b", false},
      {"https://exa\nmple.org", false},
      {"", false},
      {"--help", false},
      {"ftp://example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlOpener::isWebAddress(c.url), c.web) << c.url;
}

// Completions arrive on the main queue; the virtual clock drains it.
std::vector<std::string> openAll(UrlOpener& opener, const std::vector<std::string>& urls,
                                 test::ScopedVirtualClock& clock) {
  // Verdicts are listed in the order in which the completions run.
  std::vector<std::string> verdicts;
  for (const auto& u : urls) {
    opener.open(u, [&verdicts, u](bool accepted) { verdicts.push_back(u + (accepted ? " accepted" : " refused")); });
  }
  // The rounds are bounded at 200 × 50 ms, ten virtual seconds. If a completion never comes, the
  // list stays short and the caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 200 && verdicts.size() < urls.size(); ++i) {
    clock->advance(std::chrono::milliseconds(50));
    DispatchQueue::drainMainWaiting(std::chrono::milliseconds(5));
  }
  return verdicts;
}

TEST(UrlOpener, ANonWebAddressIsRefusedWithoutAskingTheBackend) {
  test::ScopedVirtualClock clock;
  // This backend accepts what it is given, so a refusal can only come from the check made before
  // it is asked.
  RecordingUrlOpener recorder(true);
  auto verdicts = openAll(recorder, {"file:///etc/passwd", "https://example.org"}, clock);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"file:///etc/passwd refused", "https://example.org accepted"}));
  EXPECT_EQ(recorder.opened(), (std::vector<std::string>{"https://example.org"}));
}

// The app's settings page is no web address, but the system opens it: the request reaches the
// application (counted there), is accepted, and no browser is asked.
TEST(UrlOpener, TheAppSettingsAddressOpensTheAppsSettingsPage) {
  test::ScopedVirtualClock clock;
  Application::shared().resetForTesting();
  RecordingUrlOpener recorder(true);
  // The count is compared with this starting value, so the test does not depend on it being zero.
  const int before = Application::shared().appSettingsOpened();
  auto verdicts = openAll(recorder, {Application::OPEN_SETTINGS_URL}, clock);
  EXPECT_EQ(verdicts, (std::vector<std::string>{std::string(Application::OPEN_SETTINGS_URL) + " accepted"}));
  EXPECT_EQ(Application::shared().appSettingsOpened(), before + 1);
  EXPECT_TRUE(recorder.opened().empty());
}

// The desktop backend runs its program with the address as the one argument, never through a
// shell; a program that fails refuses, one that cannot start refuses, one that succeeds accepts.
TEST(UrlOpener, TheDesktopBackendReportsWhetherItsProgramTookTheAddress) {
  test::ScopedVirtualClock clock;
  TempFolder dir("url-opener");
  const auto script = dir.path() / "opener";
  const auto seen = dir.path() / "seen";
  // The script records how many arguments it got and the first of them. The stream is closed at
  // the end of this statement, which matters because Linux will not execute a file that is still
  // open for writing.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << seen.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  DesktopUrlOpener writer(script.string(), false);
  // A shell would run the part in parentheses and end the command at the semicolon. ${IFS} yields
  // a blank there without the address containing one, so it still passes as a web address.
  const std::string tricky = "https://example.org/$(touch${IFS}pwned);x";
  EXPECT_EQ(openAll(writer, {tricky}, clock), (std::vector<std::string>{tricky + " accepted"}));
  std::ifstream in(seen);
  std::stringstream got;
  got << in.rdbuf();
  // A count of 1 and the unchanged text show that the address arrived whole, as a single argument.
  EXPECT_EQ(got.str(), "1\n" + tricky + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));

  // This program starts but exits with a failure, while the next one cannot be started at all.
  // Both must end in a refusal, not in silence.
  DesktopUrlOpener failing("/bin/false", false);
  EXPECT_EQ(openAll(failing, {"https://example.org"}, clock),
            (std::vector<std::string>{"https://example.org refused"}));
  DesktopUrlOpener missing((dir.path() / "no-such-program").string(), false);
  EXPECT_EQ(openAll(missing, {"https://example.org"}, clock),
            (std::vector<std::string>{"https://example.org refused"}));
  // Without a graphical session there is nothing to open a browser in.
  DesktopUrlOpener headless("/bin/true", true);
  // /bin/true would succeed if it were run, so the refusal comes from the missing session alone.
  EXPECT_EQ(openAll(headless, {"https://example.org"}, clock),
            (std::vector<std::string>{"https://example.org refused"}));
}

TEST(Share, TheDesktopSavesTheTextInDocumentsUnderASafeName) {
  TempFolder home("share-home");
  // Must come before the share, which asks for the documents folder when it saves.
  AppPaths::overrideRoot(home.path());
  DesktopShare share;
  const auto saved = share.share({"report body\nline 2", "Ulvo Tavro — cannot find the glasses", "the report"});
  ASSERT_TRUE(saved);
  auto file = share.lastFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *saved);
  EXPECT_EQ(file->parent_path(), AppPaths::documents());
  // Finding the prefix at position 0 means the name starts with it. The dash and the blanks around
  // it have become one blank. What follows the prefix is left open.
  EXPECT_EQ(file->filename().string().rfind("Ulvo Tavro cannot find the glasses ", 0), 0u) << *file;
  auto bytes = readWholeFile(*file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "report body\nline 2");
  // Ends the use of the temporary root while its folder still exists, so later tests do not write
  // there.
  AppPaths::overrideRoot({});

  struct Case {
    const char* subject;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{"../../etc/passwd", "etc passwd"},
                                         {".hidden", "hidden"},
                                         {"", "shared"},
                                         {"///", "shared"},
                                         {"logs: crashes", "logs crashes"}}) {
    // Separators and leading dots are dropped or become a single blank, so "../../etc/passwd"
    // turns into "etc passwd" and cannot lead out of the folder. A subject with nothing left is
    // called "shared".
    EXPECT_EQ(DesktopShare::fileNameFor(c.subject), c.name) << c.subject;
  }
}

TEST(Services, RecordersStandInForTheDesktop) {
  // The replacements must be in place before the first call through the shared accessors below.
  test::ScopedService<Pasteboard, RecordingPasteboard> pasteboard;
  test::ScopedService<Haptics, RecordingHaptics> haptics;
  test::ScopedService<IdleTimer, RecordingIdleTimer> idle;
  IdleTimer::shared()->setDisabled(true);
  IdleTimer::shared()->setDisabled(false);
  EXPECT_EQ(idle->changes(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(IdleTimer::shared()->isDisabled());
  Pasteboard::general()->setString("copied");
  EXPECT_TRUE(Pasteboard::general()->hasStrings());
  EXPECT_EQ(Pasteboard::general()->string(), "copied");
  // A refused write is still recorded, but the pasteboard then holds no text, not even the earlier
  // "copied".
  pasteboard->setRefuses(true);
  Pasteboard::general()->setString("again");
  EXPECT_FALSE(Pasteboard::general()->hasStrings());
  EXPECT_EQ(pasteboard->writes(), (std::vector<std::string>{"copied", "again"}));

  // Without an argument the intensity is 1.0, as the recorded impacts show.
  ImpactFeedback(HapticStyle::light).impactOccurred();
  ImpactFeedback(HapticStyle::light).impactOccurred(0.6);
  EXPECT_EQ(haptics->impacts(),
            (std::vector<RecordingHaptics::Impact>{{HapticStyle::light, 1.0}, {HapticStyle::light, 0.6}}));
}

}  // namespace
}  // namespace tavro
