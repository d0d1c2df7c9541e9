/*
 * Runs the storage layer against real files in temporary folders: folder lookup, atomic writes, a
 * background flush, preferences, secret items and identifiers. The preferences tests put a file
 * into some state, try a change, then compare the file's bytes, what the object reads and the
 * lines it reported. A second UserDefaults on the same path often shows what was really saved
 * rather than held in memory. Steps that change the user or a process limit run in a child
 * process, whose exit code tells which step failed.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Base/Uuid.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/BackgroundFlush.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/SecureStore.h"
#include "Platform/Storage/UserDefaults.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "UnknownUser.h"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

// What the defaults report while the object lives: "W text" or "E text".
class ReportedLines {
 public:
  // The reporter is process-wide and this one captures the object's address, so the destructor
  // must put the previous one back before lines goes away. Declare it ahead of the UserDefaults
  // under test, so that it outlives them.
  ReportedLines() {
    previous_ = UserDefaults::setReporter([this](UserDefaults::Severity s, const std::string& text) {
      lines.push_back((s == UserDefaults::Severity::error ? "E " : "W ") + text);
    });
  }
  ~ReportedLines() { UserDefaults::setReporter(previous_); }
  std::vector<std::string> lines;

 private:
  UserDefaults::Reporter previous_;
};

std::string contents(const fs::path& p) {
  return toText(readWholeFile(p).value_or(Bytes{}));
}

// The mask drops the file type bits, so a regular file of mode 0100600 gives 0600. st starts
// zeroed, so a path that cannot be examined gives 0 rather than garbage.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(AppPathsTest, RootOverridePutsEveryFolderUnderIt) {
  test::ScopedAppHome home;
  for (const fs::path& p :
       {AppPaths::applicationSupport(), AppPaths::documents(), AppPaths::preferences(), AppPaths::caches(),
        AppPaths::temporary(), AppPaths::keychain(), AppPaths::appGroup("group.com.kestrova.ulvo")}) {
    EXPECT_EQ(p.string().rfind(home.path().string(), 0), 0u) << p;
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  EXPECT_EQ(modeOf(AppPaths::temporary()), 0700u);
  EXPECT_EQ(modeOf(AppPaths::keychain()), 0700u);
}

// Unsets an environment variable for the life of the object.
class ScopedUnset {
 public:
  explicit ScopedUnset(const char* name) : name_(name) {
    // Copied into a string, because the pointer getenv returns may not survive the change to the
    // environment.
    if (const char* v = std::getenv(name)) previous_ = v;
    ::unsetenv(name);
  }
  ~ScopedUnset() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(AppPathsTest, WithoutHomeTheHomeFolderComesFromThePasswordDatabase) {
  ScopedUnset home("HOME");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(AppPaths::home(), fs::path(entry->pw_dir));
  ::setenv("HOME", "/some/where", 1);
  // An absolute HOME wins over the password database; the relative one below is passed over and
  // the database answers again.
  EXPECT_EQ(AppPaths::home(), fs::path("/some/where"));
  ::setenv("HOME", "relative/path", 1);
  EXPECT_EQ(AppPaths::home(), fs::path(entry->pw_dir)) << "only an absolute HOME counts";
}

TEST(AppPathsTest, AUserWithNoHomeFolderGetsNoFolderAndNoStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming a user the password database does not know takes root";
  const uid_t stranger = test::unknownUser();
  // The statement runs in a child process, so the test runner itself stays root. Exit codes: 10
  // the user could not be changed, 11 a home folder was found, 12 the exception or its text was
  // missing, 13 the store gave or took an item, 14 a folder appeared under /tmp.
  EXPECT_EXIT(
      {
        test::forgetHomeFolders();
        if (!test::becomeUser(stranger)) std::_Exit(10);
        if (AppPaths::home()) std::_Exit(11);
        std::string why;
        try {
          // If this returns instead of throwing, why stays empty, the search below finds nothing
          // and the child exits with 12.
          AppPaths::keychain();
        } catch (const AppPaths::NoHomeFolder& e) {
          why = e.what();
        }
        if (why.find("no home folder") == std::string::npos) std::_Exit(12);
        if (SecureStore::add("svc", "install_id", toBytes("v")) || SecureStore::get("svc", "install_id"))
          std::_Exit(13);
        if (fs::exists("/tmp/.local")) std::_Exit(14);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FilesTest, AtomicWriteReplacesContentsAndSetsMode) {
  TempFolder dir;
  fs::path f = dir.path() / "sub" / "a.json";
  // The folder sub does not exist yet, so the first write must create it as well.
  ASSERT_TRUE(writeFileAtomically(f, toBytes("one"), 0600));
  ASSERT_TRUE(writeFileAtomically(f, toBytes("two"), 0600));
  EXPECT_EQ(toText(*readWholeFile(f)), "two");
  EXPECT_EQ(modeOf(f), 0600u);
  // No temporary files are left beside it.
  int n = 0;
  for (auto& e : fs::directory_iterator(f.parent_path())) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(readWholeFile(dir.path() / "missing"));
  // The file holds "two", 3 bytes against a limit of 2: it is refused whole, not cut short.
  EXPECT_FALSE(readWholeFile(f, 2));  // larger than allowed
}

// Only regular files are read, so a FIFO never waits for a writer; a link to a file still reads.
TEST(FilesTest, OnlyRegularFilesAreReadAndAFifoNeverBlocks) {
  TempFolder dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_TRUE(test::makeFifo(fifo));
  // Starts with a value, so a body that did not run or finish cannot pass for a refused read.
  std::optional<Bytes> read = toBytes("unset");
  int error = 0;
  EXPECT_TRUE(test::endsWithin(std::chrono::seconds(5), fifo, [&] {
    read = readWholeFile(fifo);
    // Saved at once, before another call can change errno.
    error = errno;
  }));
  EXPECT_FALSE(read);
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(isRegularFile(fifo));

  errno = 0;
  EXPECT_FALSE(readWholeFile(dir.path()));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(readWholeFile("/dev/zero", 16)) << "a device is no file either";

  test::writeText(dir.path() / "real", "contents");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(toText(readWholeFile(dir.path() / "link").value_or(Bytes{})), "contents");
  EXPECT_TRUE(isRegularFile(dir.path() / "link"));
  // The target of a link decides: the link to a regular file reads, the one to a FIFO is refused
  // without waiting for a writer.
  fs::create_symlink(fifo, dir.path() / "link-to-fifo");
  EXPECT_TRUE(test::endsWithin(std::chrono::seconds(5), fifo,
                               [&] { EXPECT_FALSE(readWholeFile(dir.path() / "link-to-fifo")); }));
}

// Preferences that are a FIFO: reads give nothing at once instead of holding the lock for ever,
// one warning says so, and nothing replaces the FIFO; a regular file there later reads again.
// A flush that one can hold: each call waits until the test lets it end, with the given result.
struct HeldFlush {
  // Guards the fields below. calls counts the flushes begun and released those allowed to end, so
  // call number n, from 0, waits until released is greater than n.
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0, released = 0;
  // The result of each call by its number; calls past the end return 0. Fill it before the first
  // flush starts.
  std::vector<int> results;
  int operator()(int) {
    std::unique_lock guard(lock);
    // The number is taken on entry, so a release may come before or after the call it frees. With
    // released at 1, call 0 goes through and call 1 waits.
    const int call = calls++;
    changed.notify_all();
    changed.wait(guard, [&] { return released > call; });
    return call < static_cast<int>(results.size()) ? results[static_cast<std::size_t>(call)] : 0;
  }
  void release() {
    std::lock_guard guard(lock);
    ++released;
    // Wakes all waiters, since the flush thread and the test wait on one condition variable for
    // different things and a single wake-up could go to the wrong one.
    changed.notify_all();
  }
  int count() {
    std::lock_guard guard(lock);
    return calls;
  }
  // Waits for n flushes to have begun, not ended, and gives false after 5 s so that a missing
  // flush fails the test instead of hanging it.
  bool waitForCalls(int n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return calls >= n; });
  }
};

// Asks made while a flush runs become one more flush, not one each; the first error stays; the
// end waits for the flush that runs, and nothing is flushed after it.
TEST(BackgroundFlushTest, AsksJoinWhileAFlushRunsAndTheEndWaitsForIt) {
  HeldFlush held;
  held.results = {0, EIO, ENOSPC};
  {
    // Captured by reference, so the test and the flush share one HeldFlush, which cannot be copied
    // because of its mutex. The 7 is merely passed through; held ignores it and touches no
    // descriptor.
    BackgroundFlush flush(7, [&](int fd) { return held(fd); });
    EXPECT_EQ(flush.finish(), 0);  // never asked: no thread, no flush
  }
  EXPECT_EQ(held.count(), 0);

  BackgroundFlush flush(7, [&](int fd) { return held(fd); });
  flush.request();
  // The first flush must be running before the next three asks, or they could join it and no
  // second flush would follow.
  ASSERT_TRUE(held.waitForCalls(1));
  flush.request();
  flush.request();
  flush.request();
  held.release();
  ASSERT_TRUE(held.waitForCalls(2));  // the three asks: one flush
  held.release();
  // The first flush returns 0 and the second EIO, which shows up shortly after the release; hence
  // the polling, for about 5 s at most.
  for (int i = 0; i < 500 && flush.error() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(flush.error(), EIO);
  // Gives a wrongly queued third flush time to start before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held.count(), 2);

  flush.request();
  ASSERT_TRUE(held.waitForCalls(3));
  std::atomic<bool> ended{false};
  // finish() blocks while the third flush is held, so it gets its own thread and this one stays
  // free to release it. That flush returns ENOSPC, yet EIO, being first, is what finish() reports.
  std::thread end([&] {
    EXPECT_EQ(flush.finish(), EIO);  // the first error, not the last
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended.load());
  held.release();
  end.join();
  EXPECT_EQ(held.count(), 3);
  flush.request();  // after the end: nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held.count(), 3);
}

TEST(UserDefaultsTest, AFifoInPlaceOfTheFileIsLeftAsItIs) {
  TempFolder dir;
  const fs::path file = dir.path() / "defaults.json";
  ASSERT_TRUE(test::makeFifo(file));
  ReportedLines reported;
  UserDefaults d(file);
  EXPECT_TRUE(test::endsWithin(std::chrono::seconds(5), file, [&] {
    EXPECT_FALSE(d.string("pinned_glasses"));
    // The refused change is not kept in memory either, so x reads as absent right after it.
    d.set("x", 1);
    EXPECT_FALSE(d.integer("x"));
  }));
  struct stat st {};
  // lstat looks at the entry itself without opening it, so the check cannot block on the FIFO.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is not written over";
  EXPECT_EQ(reported.lines,
            (std::vector<std::string>{"W defaults.json is not a regular file — preferences left as they are"}));

  fs::remove(file);
  test::writeText(file, R"({"x":5})");
  // The same object finds the new file without being reopened: a failed read is not remembered as
  // the final state.
  EXPECT_EQ(d.integer("x"), 5);
  d.set("y", 2);
  EXPECT_EQ(UserDefaults(file).integer("y"), 2);
  EXPECT_EQ(reported.lines.size(), 1u);
}

TEST(UserDefaultsTest, TypedReadsTreatOtherKindsAsAbsent) {
  TempFolder dir;
  UserDefaults d(dir.path() / "defaults.json");
  d.set("name", "Ulvo One");
  d.set("flag", true);
  d.set("count", 3);
  d.set("whole", 2.0);
  d.set("half", 2.5);

  EXPECT_EQ(d.string("name"), "Ulvo One");
  EXPECT_EQ(d.boolValue("flag"), true);
  EXPECT_EQ(d.integer("count"), 3);
  // 2.0 is a whole number and reads as 2, while 2.5 below is absent because integer() does not
  // round. Going the other way, the integer 3 reads as the real 3.0.
  EXPECT_EQ(d.integer("whole"), 2);
  EXPECT_EQ(d.real("count"), 3.0);

  EXPECT_FALSE(d.integer("half"));
  EXPECT_FALSE(d.string("count"));
  // Kinds are not converted: the number 3 is neither a flag nor a text.
  EXPECT_FALSE(d.boolValue("count"));
  EXPECT_FALSE(d.integer("name"));
  EXPECT_FALSE(d.string("missing"));

  d.remove("name");
  EXPECT_FALSE(d.string("name"));
  d.set("flag", nullptr);  // setting null removes
  EXPECT_FALSE(d.value("flag"));
}

TEST(UserDefaultsTest, NumbersThatDoNotFitTheKindAskedForAreAbsent) {
  TempFolder dir;
  fs::path file = dir.path() / "defaults.json";
  // u64 is 2^64-1 and two63 is 2^63, one more than the largest int64, so neither reads as an
  // integer. odd53 is 2^53+1: an int64 holds it, but a double would round it to 9007199254740992,
  // so real() gives nothing rather than a changed value.
  std::ofstream(file) << R"({"u64":18446744073709551615,"two63":9223372036854775808,"odd53":9007199254740993})";
  UserDefaults d(file);
  EXPECT_FALSE(d.integer("u64"));
  EXPECT_FALSE(d.integer("two63"));
  EXPECT_FALSE(d.real("odd53"));
  EXPECT_EQ(d.integer("odd53"), 9007199254740993);
}

TEST(UserDefaultsTest, ValuesSurviveAReopenAndTheFileIsPrivate) {
  TempFolder dir;
  fs::path file = dir.path() / "defaults.json";
  {
    // The first store is gone before the second opens, so the value can come from the file alone.
    UserDefaults d(file);
    d.set("pinned_glasses", "A1B2");
  }
  UserDefaults again(file);
  EXPECT_EQ(again.string("pinned_glasses"), "A1B2");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(UserDefaultsTest, TwoWritersOnOneFileKeepEachOthersKeys) {
  TempFolder dir;
  fs::path file = dir.path() / "group.json";
  // Two objects on one path stand for two processes. A store that wrote back an older copy of the
  // file would lose keys the other had added meanwhile, so at the end each object is asked for the
  // keys the other wrote.
  UserDefaults app(file), extension(file);
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) app.set("app." + std::to_string(i), i);
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) extension.set("ext." + std::to_string(i), i);
  });
  t1.join();
  t2.join();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(app.integer("ext." + std::to_string(i)), i);
    EXPECT_EQ(extension.integer("app." + std::to_string(i)), i);
  }
}

TEST(UserDefaultsTest, CorruptFileReadsAsEmptyAndObserversHearChanges) {
  TempFolder dir;
  fs::path file = dir.path() / "defaults.json";
  std::ofstream(file) << "{not json";
  UserDefaults d(file);
  EXPECT_FALSE(d.value("x"));
  std::vector<std::string> heard;
  int token = d.addObserver([&](const std::string& key) { heard.push_back(key); });
  // Heard by the observer; the set of y comes after its removal, so heard ends with x alone.
  d.set("x", 1);
  d.removeObserver(token);
  d.set("y", 2);
  EXPECT_EQ(heard, std::vector<std::string>{"x"});
  EXPECT_EQ(d.integer("x"), 1);
}

TEST(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  TempFolder dir;
  fs::path file = dir.path() / "defaults.json";
  // 122 bytes in total, against the cap of 64 given to the store below.
  const std::string big = R"({"keep":"me","pad":")" + std::string(100, 'x') + R"("})";
  std::ofstream(file) << big;
  ReportedLines reported;
  UserDefaults d(file, 64);  // the file is over this size cap: it cannot be read
  EXPECT_FALSE(d.string("keep"));
  d.set("x", 1);
  // A removal is a change like any other and is refused too; the file must keep its exact bytes.
  d.remove("keep");
  EXPECT_EQ(contents(file), big);
  EXPECT_FALSE(d.integer("x"));
  ASSERT_EQ(reported.lines.size(), 1u) << "one error line for the whole time it cannot be read";
  EXPECT_EQ(reported.lines[0], "E cannot read " + file.string() + "; changes are refused until it can be read");

  // Readable again: its keys come back and changes go through.
  std::ofstream(file, std::ios::trunc) << R"({"keep":"me"})";
  // The file is now 13 bytes, under the cap, and the same object reads it again. The readable
  // spell also ends the first failure, so the next one earns a new report.
  EXPECT_EQ(d.string("keep"), "me");
  d.set("x", 1);
  // Read through fresh objects, to prove that the set wrote x to the file and kept the key already
  // there.
  EXPECT_EQ(UserDefaults(file).string("keep"), "me");
  EXPECT_EQ(UserDefaults(file).integer("x"), 1);

  std::ofstream(file, std::ios::trunc) << big;
  d.set("y", 2);
  EXPECT_EQ(contents(file), big);
  EXPECT_EQ(reported.lines.size(), 2u) << "a new time it cannot be read gets its own line";
}

// A change that cannot be saved is refused out loud: not kept in memory to vanish at the next
// start, and no observer told. The folder is a plain file here, which stops root as well.
TEST(UserDefaultsTest, AChangeThatCannotBeSavedIsRefusedAndNobodyIsTold) {
  TempFolder dir;
  std::ofstream(dir.path() / "folder") << "a file";
  // Its parent is a plain file, so the path can be neither opened nor created, whoever the user
  // is.
  const fs::path file = dir.path() / "folder" / "defaults.json";
  ReportedLines reported;
  UserDefaults d(file);
  int told = 0;
  d.addObserver([&](const std::string&) { ++told; });
  d.set("x", 1);
  EXPECT_FALSE(d.integer("x"));
  EXPECT_EQ(told, 0);
  ASSERT_EQ(reported.lines.size(), 1u);
  EXPECT_EQ(reported.lines[0], "E cannot write " + file.string() + "; the change is refused");

  // With a file that holds a value, the value stays what the file says: a child limited to files
  // of 4 bytes cannot write the new one, as root too.
  const fs::path kept = dir.path() / "defaults.json";
  std::ofstream(kept) << R"({"x":1})";
  // The new contents, such as {"x":2}, take 7 bytes and cannot fit in 4.
  const rlimit small{4, 4};
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child.
  // The child starts with a copy of reported that already holds one line, so its own report is
  // lines[1]. Exit 11 means the value changed or an observer was told, 12 that the report was
  // wrong.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(10);
        UserDefaults e(kept);
        int changes = 0;
        e.addObserver([&](const std::string&) { ++changes; });
        e.set("x", 2);
        if (e.integer("x") != 1 || changes != 0) std::_Exit(11);
        std::_Exit(reported.lines.size() == 2 &&
                           reported.lines[1] == "E cannot write " + kept.string() + "; the change is refused"
                       ? 0
                       : 12);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(contents(kept), R"({"x":1})");
}

// Root reads every file, so as root the store is opened by a user the password database does not
// know, who owns the folder and the file but may not read the file.
TEST(UserDefaultsTest, AFileWithoutPermissionIsNeverWrittenOver) {
  TempFolder dir;
  fs::path file = dir.path() / "defaults.json";
  std::ofstream(file) << R"({"keep":"me"})";
  // Tries one change and returns how many lines were reported; shared by the plain and the root
  // branch so both check the same thing.
  const auto attempt = [&file] {
    ReportedLines reported;
    UserDefaults d(file);
    d.set("x", 1);
    return reported.lines.size();
  };
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(attempt(), 1u);
  } else {
    const uid_t stranger = test::unknownUser();
    // The stranger owns the folder as well and could put a new file in place of the old one, so
    // what protects the contents is the store's refusal, not the folder's permissions.
    ASSERT_EQ(::chown(dir.path().c_str(), stranger, stranger), 0);
    ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0);
    ::chmod(file.c_str(), 0);
    EXPECT_EXIT(
        {
          if (!test::becomeUser(stranger)) std::_Exit(10);
          if (std::ifstream(file).good()) std::_Exit(11);  // the file must really be unreadable
          std::_Exit(attempt() == 1u ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::chmod(file.c_str(), 0600);
  // The mode was put back first, as the test could not otherwise read the file when it is not
  // root.
  EXPECT_EQ(contents(file), R"({"keep":"me"})");
}

TEST(UserDefaultsTest, ACorruptFileIsKeptBesideItBeforeAFreshOneIsWritten) {
  TempFolder dir;
  fs::path file = dir.path() / "defaults.json";
  std::ofstream(file) << "{not json";
  ReportedLines reported;
  UserDefaults d(file);
  EXPECT_FALSE(d.value("x"));
  EXPECT_TRUE(reported.lines.empty()) << "reading changes nothing";
  d.set("x", 1);
  d.set("y", 2);
  std::vector<fs::path> kept;
  for (auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("defaults.json.corrupt-", 0) == 0) kept.push_back(e.path());
  }
  // Two sets leave one copy: the first moved the bad bytes aside and wrote a good file, which the
  // second then updated as usual.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(contents(kept[0]), "{not json");
  EXPECT_EQ(UserDefaults(file).integer("x"), 1);
  EXPECT_EQ(UserDefaults(file).integer("y"), 2);
  ASSERT_EQ(reported.lines.size(), 1u);
  EXPECT_EQ(reported.lines[0], "W " + file.string() + " is not a JSON object; kept it as " + kept[0].string() +
                                   " and started a fresh one");
}

TEST(SecureStoreTest, ItemsAreAddedReadAndRemoved) {
  test::ScopedAppHome home;
  EXPECT_FALSE(SecureStore::get("svc", "install_id"));
  EXPECT_TRUE(SecureStore::add("svc", "install_id", toBytes("abc")));
  EXPECT_FALSE(SecureStore::add("svc", "install_id", toBytes("other")));  // exists already
  // The refused add left the first value in place.
  EXPECT_EQ(toText(*SecureStore::get("svc", "install_id")), "abc");
  EXPECT_TRUE(SecureStore::remove("svc", "install_id"));
  EXPECT_FALSE(SecureStore::get("svc", "install_id"));
}

TEST(SecureStoreTest, NamesCannotLeaveTheKeychainFolderAndFilesArePrivate) {
  test::ScopedAppHome home;
  // Both names hold path separators and "..", which would climb out of the folder if they were
  // used as they are.
  ASSERT_TRUE(SecureStore::add("../../evil", "../x/..", toBytes("v")));
  std::vector<fs::path> files;
  // Searches the whole home folder, so an item written elsewhere below it is found too.
  for (auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), AppPaths::keychain());
  EXPECT_EQ(modeOf(files[0]), 0600u);
  // The same pair of names must lead back to the same file.
  EXPECT_EQ(toText(*SecureStore::get("../../evil", "../x/..")), "v");
}

TEST(SecureStoreTest, FailingStoreReadsNothingAndWritesNothing) {
  test::ScopedAppHome home;
  SecureStore::setFailingForTesting(true);
  EXPECT_FALSE(SecureStore::add("svc", "k", toBytes("v")));
  EXPECT_FALSE(SecureStore::get("svc", "k"));
  // Switched off before the last read: the item is now absent because the failed add stored
  // nothing, not because reads fail. The setting is static and would otherwise carry over to later
  // tests.
  SecureStore::setFailingForTesting(false);
  EXPECT_FALSE(SecureStore::get("svc", "k"));
}

TEST(UuidTest, ParsesAndFormatsBothCasesAndMakesVersion4) {
  auto u = Uuid::parse("70657861-6C2D-6c69-6e6b-000000000001");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->lower(), "70657861-6c2d-6c69-6e6b-000000000001");
  EXPECT_EQ(u->upper(), "70657861-6C2D-6C69-6E6B-000000000001");
  // In turn: empty, one digit short at 35 characters, an x where a hyphen belongs, and a g, which
  // is no hex digit.
  for (const char* bad : {"", "70657861-6c2d-6c69-6e6b-00000000000", "70657861x6c2d-6c69-6e6b-000000000001",
                          "7065786g-6c2d-6c69-6e6b-000000000001"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  std::string t = a.lower();
  EXPECT_EQ(t.size(), 36u);
  // Hyphens stand at 8, 13, 18 and 23, so index 14 begins the third group and holds the version
  // digit. Index 19 begins the fourth, where the variant sets the top two bits to 10, which leaves
  // 8, 9, a or b.
  EXPECT_EQ(t[14], '4');
  EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
}
