#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/ModelSession.h"
#include "LoopbackHttpServer.h"
#include "ModelsFixture.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::test {

// A models folder, a loopback asset server that the manifest names as its base, a fresh model
// session over the test's store, and small chunks. The request time-out is long enough that a
// deliberate stall never times out on a loaded machine; tests of the time-out shorten it.
struct DownloadFixture : ModelsFixture {
  LoopbackHttpServer server;

  DownloadFixture() {
    ModelFetch::chunk = 1000;
    ModelSession::resetSharedForTesting(configuration());
  }
  ~DownloadFixture() override {
    ModelSession::resetSharedForTesting();
    ModelFetch::chunk = 268435456;
    PhoneModels::setCancelled(false);
  }

  static TransferConfiguration configuration(std::chrono::milliseconds requestTimeout = std::chrono::seconds(30)) {
    TransferConfiguration c = ModelSession::standardConfiguration();
    c.requestTimeout = requestTimeout;
    return c;
  }
  void manifestOf(const std::vector<nlohmann::json>& files) {
    nlohmann::json m = nlohmann::json::object();
    m["base_url"] = server.base();
    m["files"] = files;
    writeManifest(m);
  }
  // Bytes the session's store holds in bodies of transfers under way.
  static std::int64_t heldBytes() {
    const auto bodies = AppPaths::applicationSupport() / "transfers" / ModelSession::identifier / "bodies";
    std::int64_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bodies, ec)) n += static_cast<std::int64_t>(e.file_size());
    return n;
  }
  // Waits (up to 20 s) until the store holds `n` bytes, that is until they left the socket.
  static bool waitForHeld(std::int64_t n) {
    for (int i = 0; i < 4000; ++i) {
      if (heldBytes() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits (up to 20 s) until the part file of `dest` holds `n` bytes: a body arriving goes
  // straight there.
  bool waitForPart(const std::string& dest, std::int64_t n) const {
    for (int i = 0; i < 4000; ++i) {
      if (PhoneModels::fileSize(root / (dest + ".part")) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path + " " + r.range.value_or("-"));
    return out;
  }
};

// Collects what a fetch reports, from whichever thread it comes.
struct ProgressLog {
  struct Step {
    std::string file;
    std::int64_t done, total;
    std::string thread;
  };
  std::mutex mutex;
  std::vector<Step> steps;
  std::vector<std::pair<bool, std::string>> results;
  PhoneModels::ProgressBlock block{[this](const std::string& file, std::int64_t done, std::int64_t total) {
                                     std::lock_guard lock(mutex);
                                     steps.push_back(Step{file, done, total, currentThreadName()});
                                   },
                                   [this](bool ok, const std::string& message) {
                                     std::lock_guard lock(mutex);
                                     results.emplace_back(ok, message);
                                   }};
};

}  // namespace tavro::test
