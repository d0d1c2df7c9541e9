// PhoneModels::fetch of a 600 MiB entry (three ranged requests at the real chunk size, commits,
// install) from the loopback server, which serves it from memory, against what the machine does
// with the same bytes without the app:
//
//   R1 = (curl of the same three ranges into a fresh file + fsync of that file + `openssl dgst
//        -sha256` of it) / (the fetch of the entry with its sha256);        met when >= 1.0
//   R2 = (the fetch of the entry without a sha256) / max(T_net, T_wb);     met when <= 1.25
//        T_net: curl of the three ranges to /dev/null;
//        T_wb:  600 MiB written from memory in 1 MiB writes into a fresh file on the models
//               folder's file system, from its open to the return of its fsync;
//   M  = the fetch's peak resident growth (VmHWM after it, reset through /proc/self/clear_refs,
//        minus VmRSS before it);                                            met when <= 32 MiB.
//
// Every output is on the models folder's file system (the build folder's). One round times each
// step once, in an order that turns by one step each round; before each timed step every output
// of the earlier steps is removed and the file system is synced (syncfs), so that no step pays
// for another's write-back or finds its blocks still in use. Medians of five rounds after one
// warm-up round; when any step's slowest round is more than 1.5 times its fastest, the machine
// was too busy to tell, and the verdict is "too noisy" (exit status 2).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "LoopbackHttpServer.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"

extern char** environ;

using namespace tavro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t SIZE = 600 * MiB;
constexpr int ROUNDS = 5;
constexpr double NOISE_LIMIT = 1.5;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program (no shell) with its standard output into `out`, a file made anew; its status.
int run(const std::vector<std::string>& args, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

// The server's own speed: one plain client that reads the whole file and throws it away.
double serverAlone(const test::LoopbackHttpServer& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  const std::string request = "GET /big.gguf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::vector<char> buffer(1 << 20);
  std::string head;
  std::int64_t body = -1;
  auto start = Clock::now();
  // The server keeps the connection open: read until the whole body is in.
  while (body < SIZE) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (body < 0) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body = static_cast<std::int64_t>(head.size() - end - 4);
    } else {
      body += n;
    }
  }
  double s = seconds(Clock::now() - start);
  ::close(fd);
  return static_cast<double>(body) / MiB / s;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::int64_t statusKiB(const char* field) {
  auto bytes = readWholeFile("/proc/self/status", 1 << 16);
  if (!bytes) return -1;
  const std::string text(bytes->begin(), bytes->end());
  const std::size_t at = text.find(std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + std::strlen(field) + 1);
}

// Sets VmHWM back to the current resident size.
void resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
}

bool fsyncFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Step {
  const char* name;
  std::function<double()> timed;  // seconds
  std::vector<double> rounds;
};

}  // namespace

int main() {
  // The app's home (models folder, transfer store) and every output share the build folder's
  // file system.
  TempFolder folder("ulvotavro-fetch-bench", fs::current_path());
  AppPaths::overrideRoot(folder.path() / "home");
  UserDefaults::resetSharedForTesting();
  std::printf("making %lld MiB of content in memory...\n", static_cast<long long>(SIZE / MiB));
  auto pattern = test::LoopbackHttpServer::pattern(SIZE, 9);
  const std::string sha = test::LoopbackHttpServer::sha256(*pattern);
  test::LoopbackHttpServer server;
  server.serve("/big.gguf", test::LoopbackHttpServer::bytes(test::LoopbackHttpServer::all(*pattern)));
  pattern.reset();
  auto manifestText = [&](bool withSha) {
    return R"({"base_url":")" + server.base() + R"(","files":[{"asset":"big.gguf","dest":"big.gguf","size":)" +
           std::to_string(SIZE) + (withSha ? R"(,"sha256":")" + sha + "\"" : std::string()) + "}]}";
  };
  const fs::path withSha = folder.path() / "with-sha256.json", withoutSha = folder.path() / "without-sha256.json";
  writeFileAtomically(withSha, toBytes(manifestText(true)));
  writeFileAtomically(withoutSha, toBytes(manifestText(false)));
  PhoneModels::manifestOverride = withSha;
  const fs::path root = PhoneModels::dir();
  const fs::path curlOut = folder.path() / "curl.bin", written = folder.path() / "written.bin";
  const std::vector<fs::path> outputs = {root / "big.gguf", root / "big.gguf.part", curlOut, written};
  const int folderFd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  std::int64_t peakGrowthKiB = 0;
  auto fetch = [&](const fs::path& manifest) {
    PhoneModels::manifestOverride = manifest;
    LinkLog::clear();
    const int before = server.requestCount();
    bool ok = false;
    PhoneModels::ProgressBlock done({}, [&](bool result, const std::string&) { ok = result; });
    resetPeak();
    const std::int64_t rss = statusKiB("VmRSS");
    auto start = Clock::now();
    PhoneModels::fetchMissing(false, &done);
    const double s = seconds(Clock::now() - start);
    peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM") - rss);
    if (!ok || server.requestCount() - before != 3 || PhoneModels::fileSize(root / "big.gguf") != SIZE) {
      fail("the fetch failed:\n" + LinkLog::text());
    }
    return s;
  };
  auto curlArgs = [&] {
    std::vector<std::string> args = {"curl"};
    const std::string url = server.base() + "big.gguf";
    for (std::int64_t at = 0; at < SIZE; at += ModelFetch::chunk) {
      if (at > 0) args.push_back("--next");
      for (const char* a : {"-s", "-f", "--noproxy", "*", "-r"}) args.emplace_back(a);
      args.push_back(std::to_string(at) + "-" + std::to_string(std::min(at + ModelFetch::chunk, SIZE) - 1));
      args.push_back(url);
    }
    return args;
  };
  auto curlFsyncDigest = [&] {
    auto start = Clock::now();
    const int curlStatus = run(curlArgs(), curlOut);
    const bool synced = fsyncFile(curlOut);
    const int digestStatus = run({"openssl", "dgst", "-sha256", curlOut.string()}, "/dev/null");
    const double s = seconds(Clock::now() - start);
    if (curlStatus != 0 || !synced || digestStatus != 0 || PhoneModels::fileSize(curlOut) != SIZE) {
      fail("curl, its fsync or openssl failed (" + std::to_string(curlStatus) + ", " + std::to_string(digestStatus) +
           ")");
    }
    return s;
  };
  auto curlToNull = [&] {
    auto start = Clock::now();
    const int status = run(curlArgs(), "/dev/null");
    const double s = seconds(Clock::now() - start);
    if (status != 0) fail("curl to /dev/null failed (" + std::to_string(status) + ")");
    return s;
  };
  std::vector<std::uint8_t> block(MiB);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131 + i / 4093);
  auto writeBack = [&] {
    auto start = Clock::now();
    int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (std::int64_t at = 0; ok && at < SIZE; at += MiB) ok = writeAll(fd, block.data(), block.size());
    ok = ok && ::fsync(fd) == 0;
    const double s = seconds(Clock::now() - start);
    if (fd >= 0) ::close(fd);
    if (!ok) fail("writing " + written.string() + " failed");
    return s;
  };

  std::array<Step, 5> steps = {{
      {"fetch with its sha256", [&] { return fetch(withSha); }, {}},
      {"curl + fsync + openssl dgst", curlFsyncDigest, {}},
      {"fetch without a sha256", [&] { return fetch(withoutSha); }, {}},
      {"T_net: curl to /dev/null", curlToNull, {}},
      {"T_wb: 600 MiB written + fsync", writeBack, {}},
  }};
  auto timed = [&](Step& step) {
    std::error_code ec;
    for (const fs::path& p : outputs) fs::remove(p, ec);
    if (folderFd >= 0) ::syncfs(folderFd);
    return step.timed();
  };
  for (Step& step : steps) timed(step);  // warm-up: page cache, connections, the store
  peakGrowthKiB = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      Step& step = steps[(k + static_cast<std::size_t>(round)) % steps.size()];
      step.rounds.push_back(timed(step));
    }
    std::printf("round %d (in the order below):", round + 1);
    for (const Step& step : steps) std::printf(" %.3f", step.rounds.back());
    std::printf(" s\n");
    std::fflush(stdout);
  }
  std::error_code ec;
  for (const fs::path& p : outputs) fs::remove(p, ec);
  const double alone = serverAlone(server);

  std::printf("\n%lld MiB in 3 ranged requests, medians of %d rounds (slowest / fastest round)\n",
              static_cast<long long>(SIZE / MiB), ROUNDS);
  bool noisy = false;
  std::array<double, 5> m{};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto [low, high] = std::minmax_element(steps[k].rounds.begin(), steps[k].rounds.end());
    const double spread = *high / *low;
    noisy = noisy || spread > NOISE_LIMIT;
    m[k] = median(steps[k].rounds);
    std::printf("  %-32s %7.3f s  (%.2f)\n", steps[k].name, m[k], spread);
  }
  const double fetchSha = m[0], reference = m[1], fetchPlain = m[2], net = m[3], wb = m[4];
  const double r1 = reference / fetchSha, r2 = fetchPlain / std::max(net, wb);
  const double growth = static_cast<double>(peakGrowthKiB) / 1024;
  std::printf("server alone (one plain reader): %.0f MiB/s\n", alone);
  std::printf("R1 = (curl + fsync + openssl) / fetch with sha256 = %.3f (met when >= 1.0, aim 1.3)\n", r1);
  std::printf("R2 = fetch without sha256 / max(T_net, T_wb)     = %.3f (met when <= 1.25)\n", r2);
  std::printf("M  = peak resident growth of a fetch              = %.1f MiB (met when <= 32)\n", growth);
  const bool met = r1 >= 1.0 && r2 <= 1.25 && growth <= 32;
  std::printf("target (R1 >= 1.0, R2 <= 1.25, M <= 32 MiB): %s\n",
              noisy ? "too noisy (a step's slowest round is more than 1.5 x its fastest)"
              : met ? "met"
                    : "NOT met");
  if (folderFd >= 0) ::close(folderFd);
  PhoneModels::manifestOverride.reset();
  ModelSession::resetSharedForTesting();
  AppPaths::overrideRoot({});
  return noisy ? 2 : met ? 0 : 1;
}
