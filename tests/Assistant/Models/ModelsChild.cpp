// A second process for the relaunch tests: downloads one job through the model session over the
// app home in ULVO_HOME, and with --exit-after-landing ends itself right after a body has landed,
// before its events are delivered.
//
//   tavro_models_child BASE DEST ASSET AT SKIP RANGE_END RANGED [--exit-after-landing]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Assistant/Models/ModelSession.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s BASE DEST ASSET AT SKIP RANGE_END RANGED [--exit-after-landing]\n", argv[0]);
    return 2;
  }
  TransferConfiguration c = ModelSession::standardConfiguration();
  c.requestTimeout = std::chrono::seconds(30);  // its transfer may stall until the test kills it
  if (argc > 8 && std::strcmp(argv[8], "--exit-after-landing") == 0) {
    c.afterLandingForTesting = [](std::uint64_t) { ::_exit(0); };
  }
  ModelSession::resetSharedForTesting(c);
  ModelSession::Job job{
      argv[2], argv[3], std::stoll(argv[4]), std::stoll(argv[5]), std::stoll(argv[6]), std::string(argv[7]) == "1"};
  try {
    std::printf("%lld\n", static_cast<long long>(ModelSession::shared().download(job, argv[1], nullptr)));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
