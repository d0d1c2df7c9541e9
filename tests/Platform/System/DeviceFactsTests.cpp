/*
 * Checks what the program reports about memory, processors, model, system version and preferred
 * languages. The functions that read system files accept a root folder, so FakeRoot builds a small
 * tree and the test passes its path. Called without a folder, they answer for this machine, or for
 * the one given to setMachineForTesting. That setting and the locale variables outlast a single
 * call, so the tests that change them clear them before they end.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Storage/Files.h"
#include "Platform/System/DeviceFacts.h"
#include "Platform/System/SystemLanguages.h"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

// A stand-in for / with the files the reader looks at.
class FakeRoot {
 public:
  // Paths must be relative. Joining an absolute path with / would discard the temporary folder and
  // write to the real system.
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    for (auto& [path, text] : files) {
      // An output stream does not create folders, and without the parent the write would fail
      // silently.
      fs::create_directories((folder_.path() / path).parent_path());
      std::ofstream(folder_.path() / path) << text;
    }
  }
  // The reference points into folder_, so it must not outlive this object.
  const fs::path& path() const { return folder_.path(); }

 private:
  TempFolder folder_{"ulvotavro-root"};
};

// The three figures differ, so reading the wrong line gives a wrong answer instead of passing by
// chance.
const std::string MEMINFO = "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n";
// The kB in meminfo are units of 1024 bytes, which makes 8192000000 here. That is beyond 32 bits,
// hence the LL.
constexpr std::int64_t AVAILABLE = 8000000LL * 1024;
constexpr std::int64_t MB = 1 << 20;

}  // namespace

// The answer is the smallest of MemAvailable and, for each group with a limit from the process's
// own up to the mount point, limit minus usage, but not below zero. With a parent the group itself
// leaves 3000 - 1000 = 2000 MB and the parent 1500 - 1200 = 300 MB, so 300 MB counts. A group at
// 200 of 100 bytes gives 0, not -100. A missing usage file counts as no usage, and a negative
// limit is ignored. The huge v1 figure leaves more than MemAvailable, so it does not cap anything.
TEST(DeviceFactsTest, AvailableMemoryIsCappedByEveryLimitedCgroupAbove) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"no cgroup", {{"proc/meminfo", MEMINFO}}, AVAILABLE},
      // No figure is not no memory: it is told apart from a group at its limit.
      {"nothing readable", {}, std::nullopt},
      {"v2 at its limit",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/x\n"},
        {"sys/fs/cgroup/x/memory.max", "4096"},
        {"sys/fs/cgroup/x/memory.current", "4096"}},
       0},
      {"v2 without a limit",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/app.slice/run.scope\n"},
        {"sys/fs/cgroup/app.slice/run.scope/memory.max", "max\n"},
        {"sys/fs/cgroup/app.slice/run.scope/memory.current", "100\n"}},
       AVAILABLE},
      {"v2 limit on the group",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/app.slice/run.scope\n"},
        {"sys/fs/cgroup/app.slice/run.scope/memory.max", std::to_string(3000 * MB) + "\n"},
        {"sys/fs/cgroup/app.slice/run.scope/memory.current", std::to_string(1000 * MB) + "\n"}},
       2000 * MB},
      {"v2 tighter limit on a parent",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/app.slice/run.scope\n"},
        {"sys/fs/cgroup/app.slice/run.scope/memory.max", std::to_string(3000 * MB)},
        {"sys/fs/cgroup/app.slice/run.scope/memory.current", std::to_string(1000 * MB)},
        {"sys/fs/cgroup/app.slice/memory.max", std::to_string(1500 * MB)},
        {"sys/fs/cgroup/app.slice/memory.current", std::to_string(1200 * MB)}},
       300 * MB},
      {"v2 over its limit",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/x\n"},
        {"sys/fs/cgroup/x/memory.max", "100"},
        {"sys/fs/cgroup/x/memory.current", "200"}},
       0},
      {"v2 namespaced: the group sits at the mount point",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/memory.max", std::to_string(512 * MB)},
        {"sys/fs/cgroup/memory.current", "0"}},
       512 * MB},
      {"v1 limit",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/jobs/7\n"},
        {"sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes", std::to_string(700 * MB)},
        {"sys/fs/cgroup/memory/jobs/7/memory.usage_in_bytes", std::to_string(100 * MB)}},
       600 * MB},
      {"v1 unlimited, namespaced",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "4:memory:/process_api/abc\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1351168000"}},
       AVAILABLE},
      {"limit without MemAvailable", {{"proc/self/cgroup", "0::/x\n"}, {"sys/fs/cgroup/x/memory.max", "4096"}}, 4096},
      {"garbage in the files",
       {{"proc/meminfo", MEMINFO},
        {"proc/self/cgroup", "0::/x\nnot a line\n"},
        {"sys/fs/cgroup/x/memory.max", "-5"},
        {"sys/fs/cgroup/x/memory.current", "lots"}},
       AVAILABLE},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps the files of one from reaching the next.
    FakeRoot root(c.files);
    EXPECT_EQ(DeviceFacts::availableMemoryBytes(root.path()), c.expected) << c.name;
  }
}

TEST(DeviceFactsTest, ThisMachineHasMemoryAndProcessors) {
  // Zero stands in for a missing figure, so having no answer fails the check as well.
  EXPECT_GT(DeviceFacts::availableMemoryBytes().value_or(0), 0);
  EXPECT_GE(DeviceFacts::usableProcessorCount(), 1);
  // The usable count may be lower than the number of hardware threads, so only its bounds are
  // checked.
  EXPECT_LE(DeviceFacts::usableProcessorCount(), static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(DeviceFactsTest, TheModelNameAndSystemVersionAsTheGlassesAreTold) {
  // The blanks before the product name and the newline after it must be trimmed from the answer.
  FakeRoot withProduct({{"sys/class/dmi/id/product_name", "  ThinkPad X13 Gen 4\n"},
                        {"etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"}});
  using Files = std::map<std::string, std::string>;
  // Only the /usr/lib copy exists here, which is read when /etc has none. Its value is in single
  // quotes, and these are stripped like double ones.
  FakeRoot vendorOnly(Files{{"usr/lib/os-release", "VERSION_ID='24.04'\n"}});
  FakeRoot bare(Files{{"etc/os-release", "NAME=Debian\n"}});

  EXPECT_EQ(DeviceFacts::modelName("x86_64", withProduct.path()), "x86_64");  // the hardware field first
  EXPECT_EQ(DeviceFacts::modelName("", withProduct.path()), "ThinkPad X13 Gen 4");
  // With neither a hardware field nor a product name, the model is plain "Linux".
  EXPECT_EQ(DeviceFacts::modelName("", bare.path()), "Linux");
  EXPECT_EQ(DeviceFacts::productName(withProduct.path()), "ThinkPad X13 Gen 4");

  EXPECT_EQ(DeviceFacts::systemVersion(withProduct.path()), "12");
  EXPECT_EQ(DeviceFacts::systemVersion(vendorOnly.path()), "24.04");
  // The kernel's own answer is the reference, so the expectations hold on whatever machine runs
  // the test.
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(DeviceFacts::systemVersion(bare.path()), u.release);  // no VERSION_ID: the kernel's release
  EXPECT_EQ(DeviceFacts::machine(), u.machine);
  EXPECT_EQ(DeviceFacts::modelName(), u.machine);
}

// A stand-in machine answers every question about the system in place of this one, and a
// folder asked about by name is still read; without it, the answers are this machine's again.
TEST(DeviceFactsTest, AStandInMachineAnswersForTheSystem) {
  using Files = std::map<std::string, std::string>;
  // The version here differs from the one in the folder called other, so the checks can tell which
  // root was read.
  FakeRoot standIn({{"sys/class/dmi/id/product_name", "Stand-in\n"}, {"etc/os-release", "VERSION_ID=\"12\"\n"}});
  FakeRoot noVersion(Files{{"etc/os-release", "NAME=Debian\n"}});
  FakeRoot other(Files{{"etc/os-release", "VERSION_ID=7\n"}});
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string own = DeviceFacts::systemVersion();

  // The three values are the hardware name, the kernel release and the root folder to read.
  DeviceFacts::setMachineForTesting(DeviceFacts::Machine{"riscv64", "6.1.0-stand-in", standIn.path()});
  EXPECT_EQ(DeviceFacts::machine(), "riscv64");
  EXPECT_EQ(DeviceFacts::modelName(), "riscv64");
  EXPECT_EQ(DeviceFacts::productName(), "Stand-in");
  EXPECT_EQ(DeviceFacts::systemVersion(), "12");
  EXPECT_EQ(DeviceFacts::systemVersion(other.path()), "7");
  DeviceFacts::setMachineForTesting(DeviceFacts::Machine{"riscv64", "6.1.0-stand-in", noVersion.path()});
  EXPECT_EQ(DeviceFacts::systemVersion(), "6.1.0-stand-in");

  // Must happen before the test ends, or later tests in this process would be told they run on
  // riscv64.
  DeviceFacts::setMachineForTesting(std::nullopt);
  EXPECT_EQ(DeviceFacts::machine(), u.machine);
  EXPECT_EQ(DeviceFacts::systemVersion(), own);
}

// The screens name the system as people read it; the glasses' version stays VERSION_ID.
TEST(DeviceFactsTest, TheSystemsNameForTheScreensIsPrettyNameElseLinuxAndTheVersion) {
  using Files = std::map<std::string, std::string>;
  FakeRoot debian(Files{{"etc/os-release",
                         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                         "VERSION_ID=\"12\"\n"}});
  // /etc wins over /usr/lib, even when it lacks the key.
  FakeRoot etcWithout(Files{{"etc/os-release", "VERSION_ID=40\n"}, {"usr/lib/os-release", "PRETTY_NAME='Other'\n"}});
  FakeRoot vendorOnly(Files{{"usr/lib/os-release", "PRETTY_NAME='Ubuntu 24.04 LTS'\nVERSION_ID='24.04'\n"}});
  // An empty PRETTY_NAME counts as missing. With no VERSION_ID either, the kernel release follows
  // "Linux".
  FakeRoot empty(Files{{"etc/os-release", "PRETTY_NAME=\"\"\n"}});
  EXPECT_EQ(DeviceFacts::systemName(debian.path()), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(DeviceFacts::systemName(etcWithout.path()), "Linux 40");
  EXPECT_EQ(DeviceFacts::systemName(vendorOnly.path()), "Ubuntu 24.04 LTS");
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(DeviceFacts::systemName(empty.path()), std::string("Linux ") + u.release);
}

// The entries of LANGUAGE come first, then the first one set of LC_ALL, LC_MESSAGES and LANG.
// Encoding and modifier are cut off and the underscore becomes a hyphen, so fr_CA.UTF-8@euro gives
// fr-CA. C and POSIX name no language and add nothing. For "en_GB:de::fr" with LANG en_GB.UTF-8,
// the empty item is skipped and the en-GB from LANG is not listed twice.
TEST(SystemLanguagesTest, ThePreferredLanguagesComeFromTheEnvironmentInOrder) {
  struct Case {
    // In these four fields a null pointer means that the variable is unset, which is not the same
    // as empty.
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, nullptr, {}},
      {nullptr, nullptr, nullptr, "C.UTF-8", {}},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
      {nullptr, nullptr, "fr_CA.UTF-8@euro", "de_DE.UTF-8", {"fr-CA"}},
      {nullptr, "pt_BR", "fr_CA", "de_DE", {"pt-BR"}},
      {"en_GB:de::fr", nullptr, nullptr, "en_GB.UTF-8", {"en-GB", "de", "fr"}},
      {"POSIX", nullptr, nullptr, "ja_JP.UTF-8", {"ja-JP"}},
  };
  // setenv must not be given a null value, so null takes the unset branch.
  const auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Each case writes or removes all four variables, so nothing carries over from the case before.
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(SystemLanguages::preferred(), c.expected)
        << (c.language ? c.language : "") << " / " << (c.lang ? c.lang : "");
  }
  // The variables are left unset, not put back to what they were before the test.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
}
