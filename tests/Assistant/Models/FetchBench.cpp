// PhoneModels::fetch of a 600 MiB entry with a SHA-256 (three ranged requests, commits, digest,
// install) against curl making the same three ranged requests into one file followed by
// `openssl dgst -sha256`, both from one loopback server that serves from memory. The network
// phase (each request from its arrival at the server to its last byte sent, summed) is reported
// apart from the rest. Warm page cache, output on the build folder's file system, medians of
// five alternating rounds after one warm-up round of each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "App/LinkLog.h"
#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "LoopbackHttpServer.h"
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

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds the server spent on the requests from index `from` on: arrival to last byte sent.
double networkSeconds(const test::LoopbackHttpServer& server, std::size_t from) {
  double sum = 0;
  auto seen = server.requests();
  for (std::size_t i = from; i < seen.size(); ++i) sum += seconds(seen[i].finished - seen[i].received);
  return sum;
}

// Runs a program (no shell) with its standard output into `out` (or discarded); its exit status.
int run(const std::vector<std::string>& args, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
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

struct Times {
  double network, total;
};

}  // namespace

int main() {
  // The app's home (models folder, transfer store) and curl's output share the build folder's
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
  const fs::path manifest = folder.path() / "ai_manifest.json";
  writeFileAtomically(
      manifest, toBytes(R"({"base_url":")" + server.base() + R"(","files":[{"asset":"big.gguf",)" +
                        R"("dest":"big.gguf","size":)" + std::to_string(SIZE) + R"(,"sha256":")" + sha + R"("}]})"));
  PhoneModels::manifestOverride = manifest;
  const fs::path root = PhoneModels::dir();
  const fs::path curlOut = folder.path() / "curl.bin";

  auto ours = [&]() -> Times {
    std::error_code ec;
    fs::remove(root / "big.gguf", ec);
    LinkLog::clear();
    const std::size_t first = static_cast<std::size_t>(server.requestCount());
    bool ok = false;
    PhoneModels::ProgressBlock done({}, [&](bool result, const std::string&) { ok = result; });
    auto start = Clock::now();
    PhoneModels::fetchMissing(false, &done);
    double total = seconds(Clock::now() - start);
    if (!ok || server.requestCount() - static_cast<int>(first) != 3) {
      std::fprintf(stderr, "the fetch failed:\n%s\n", LinkLog::text().c_str());
      std::exit(1);
    }
    return {networkSeconds(server, first), total};
  };
  auto curl = [&]() -> Times {
    const std::size_t first = static_cast<std::size_t>(server.requestCount());
    const std::string url = server.base() + "big.gguf";
    std::vector<std::string> args = {"curl"};
    const std::int64_t chunk = ModelFetch::chunk;
    for (std::int64_t at = 0; at < SIZE; at += chunk) {
      if (at > 0) args.push_back("--next");
      for (const char* a : {"-s", "-f", "--noproxy", "*", "-r"}) args.emplace_back(a);
      args.push_back(std::to_string(at) + "-" + std::to_string(std::min(at + chunk, SIZE) - 1));
      args.push_back(url);
    }
    auto start = Clock::now();
    int curlStatus = run(args, curlOut);
    int digestStatus = run({"openssl", "dgst", "-sha256", curlOut.string()}, {});
    double total = seconds(Clock::now() - start);
    if (curlStatus != 0 || digestStatus != 0 || PhoneModels::fileSize(curlOut) != SIZE) {
      std::fprintf(stderr, "curl or openssl failed (%d, %d)\n", curlStatus, digestStatus);
      std::exit(1);
    }
    return {networkSeconds(server, first), total};
  };

  ours();
  curl();  // warm-up: page cache, connections, the store
  std::vector<double> oursNet, oursTotal, curlNet, curlTotal;
  for (int round = 0; round < ROUNDS; ++round) {
    // Alternate which side goes first, so that neither always finds the caches warmer.
    Times o, c;
    if (round % 2 == 0) {
      o = ours();
      c = curl();
    } else {
      c = curl();
      o = ours();
    }
    oursNet.push_back(o.network);
    oursTotal.push_back(o.total);
    curlNet.push_back(c.network);
    curlTotal.push_back(c.total);
    std::printf("round %d: network %.3f s vs %.3f s, end to end %.3f s vs %.3f s (fetch vs curl + openssl)\n",
                round + 1, o.network, c.network, o.total, c.total);
  }
  const double alone = serverAlone(server);
  const double mib = static_cast<double>(SIZE) / MiB;
  const double on = median(oursNet), ot = median(oursTotal), cn = median(curlNet), ct = median(curlTotal);
  std::printf("\n%lld MiB in 3 ranged requests, medians of %d rounds\n", static_cast<long long>(SIZE / MiB), ROUNDS);
  std::printf("server alone (one plain reader):  %8.0f MiB/s\n", alone);
  std::printf("network phase: fetch %8.0f MiB/s, curl %8.0f MiB/s, ratio %.3f\n", mib / on, mib / cn, cn / on);
  std::printf(
      "end to end:    fetch %8.3f s,     curl + openssl %6.3f s, ratio %.3f (fetch: %.3f s besides the "
      "network)\n",
      ot, ct, ct / ot, ot - on);
  const bool aboveClients = alone > mib / on && alone > mib / cn;
  const bool met = cn / on >= 0.9 && ct / ot >= 0.8;
  std::printf("server faster than both clients: %s\n", aboveClients ? "yes" : "NO");
  std::printf("target (network >= 0.9, end to end >= 0.8): %s\n", met ? "met" : "NOT met");
  ModelSession::resetSharedForTesting();
  AppPaths::overrideRoot({});
  return met && aboveClients ? 0 : 1;
}
