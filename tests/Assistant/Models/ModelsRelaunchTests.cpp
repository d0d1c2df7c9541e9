#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "DownloadFixture.h"
#include "Platform/Storage/Files.h"

extern char** environ;

using namespace tavro;
using namespace tavro::test;
using Fault = LoopbackHttpServer::Fault;
using Job = ModelSession::Job;

namespace {

constexpr std::int64_t MiB = 1048576;

// The helper process with `args`, over the app home `home`.
pid_t spawnHelper(const std::filesystem::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), TAVRO_MODELS_CHILD);
  std::vector<std::string> env = {"ULVO_HOME=" + home.string()};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ULVO_HOME=", 10) != 0) env.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// Another process with the same app home, downloading `job`.
pid_t spawnChild(const std::filesystem::path& home, const std::string& base, const Job& job, bool exitAfterLanding) {
  std::vector<std::string> args = {base,
                                   job.dest,
                                   job.asset,
                                   std::to_string(job.at),
                                   std::to_string(job.skip),
                                   std::to_string(job.rangeEnd),
                                   job.ranged ? "1" : "0"};
  if (exitAfterLanding) args.push_back("--exit-after-landing");
  return spawnHelper(home, std::move(args));
}

// Another process with the same app home, fetching what the manifest at `manifest` lists.
pid_t spawnFetch(const std::filesystem::path& home, const std::filesystem::path& manifest, std::int64_t chunk) {
  return spawnHelper(home, {"--fetch", manifest.string(), std::to_string(chunk)});
}

int waitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

using ModelsRelaunchTest = DownloadFixture;

// The process that started a transfer is killed while it runs; the next process follows the
// transfer that the session continues, and sends no request of its own.
TEST_F(ModelsRelaunchTest, ANewProcessFollowsTheTransferTheKilledOneStarted) {
  auto file = LoopbackHttpServer::pattern(3 * MiB, 2);
  server.serve("/a.bin", file);
  server.fault(Fault::stall, 0, MiB);
  const Job job{"m/a.onnx", "a.bin", 0, 0, -1, false};
  pid_t child = spawnChild(home.path(), server.base(), job, false);
  ASSERT_TRUE(waitForPart("m/a.onnx", MiB));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(waitChild(child)));
  server.releaseStalls();

  EXPECT_EQ(ModelSession::shared().download(job, server.base(), nullptr), 3 * MiB);
  EXPECT_EQ(readWholeFile(root / "m/a.onnx.part"), LoopbackHttpServer::all(*file));
  EXPECT_EQ(countInLog("I ModelSession: re-attached 1 transfer(s) from before"), 1);
  EXPECT_EQ(countInLog("I ModelSession: following a transfer already in flight: a.bin @0"), 1);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);  // the killed process's request and the session's continuation
  EXPECT_EQ(seen[1].range, "bytes=1048576-");
  EXPECT_EQ(seen[1].ifRange, "\"v1\"");
}

// Killed between a body landing and its delivery: the next process commits it, and a download
// of that job returns at once.
TEST_F(ModelsRelaunchTest, AChunkThatLandedWhileNobodyWaitedIsCollectedWithoutARequest) {
  auto file = LoopbackHttpServer::pattern(3 * MiB, 4);
  server.serve("/a.bin", file);
  put("m/a.onnx.part", MiB, 'p');
  const Job job{"m/a.onnx", "a.bin", 0, MiB, 3 * MiB - 1, true};
  pid_t child = spawnChild(home.path(), server.base(), job, true);
  const int status = waitChild(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The body went into the part file as it arrived; its commit is the next process's.
  EXPECT_EQ(PhoneModels::fileSize(root / "m/a.onnx.part"), 3 * MiB);

  EXPECT_EQ(ModelSession::shared().download(job, server.base(), nullptr), 3 * MiB);
  EXPECT_EQ(countInLog("I ModelSession: m/a.onnx: chunk landed while nobody waited (3 MB on disk)"), 1);
  EXPECT_EQ(server.requestCount(), 1);
  auto part = readWholeFile(root / "m/a.onnx.part").value();
  auto all = LoopbackHttpServer::all(*file);
  EXPECT_EQ(Bytes(part.begin() + MiB, part.end()), Bytes(all.begin() + MiB, all.end()));
}

// A fetch killed in the middle of a chunk: its bytes so far are in the part file. The next
// process's session goes on with that transfer after them, its fetch waits for it and then asks
// for the rest, and the file is installed once; the bytes in the part file are not asked again.
TEST_F(ModelsRelaunchTest, AFetchKilledInTheMiddleOfAChunkResumesFromThePartFile) {
  auto file = LoopbackHttpServer::pattern(3 * MiB, 6);
  server.serve("/a.bin", file);
  server.fault(Fault::stall, 1, MiB / 2);
  manifestOf(
      {{{"asset", "a.bin"}, {"dest", "m/a.onnx"}, {"size", 3 * MiB}, {"sha256", LoopbackHttpServer::sha256(*file)}}});
  pid_t child = spawnFetch(home.path(), *PhoneModels::manifestOverride, MiB);
  ASSERT_TRUE(waitForPart("m/a.onnx", MiB + MiB / 2));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(waitChild(child)));
  server.releaseStalls();

  ModelFetch::chunk = MiB;
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  ASSERT_EQ(log.results.size(), 1u);
  EXPECT_TRUE(log.results[0].first) << log.results[0].second;
  EXPECT_EQ(readWholeFile(root / "m/a.onnx"), LoopbackHttpServer::all(*file));
  EXPECT_FALSE(std::filesystem::exists(root / "m/a.onnx.part"));
  EXPECT_EQ(countInLog("I PhoneModels: installed m/a.onnx (3 MB)"), 1);
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.range.value_or("-"));
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=1572864-2097151",
                                             "bytes=2097152-3145727"}));
  EXPECT_EQ(server.requests()[2].ifRange, "\"v1\"");
  EXPECT_EQ(server.requests()[2].bodyBytes + server.requests()[3].bodyBytes, 3 * MiB / 2);  // only the rest
}
