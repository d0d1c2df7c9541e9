// A second process for the relaunch tests: downloads one job through the model session over the
// app home in ULVO_HOME, and with --exit-after-landing ends itself right after a body has landed,
// before its events are delivered.
//
//   tavro_models_child BASE DEST ASSET AT SKIP RANGE_END RANGED [--exit-after-landing]
//
// With --fetch it runs the catalogue's fetch of the missing entries of a manifest instead, in
// chunks of CHUNK bytes:
//
//   tavro_models_child --fetch MANIFEST CHUNK
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--fetch") == 0) {
    TransferConfiguration c = ModelSession::standardConfiguration();
    c.requestTimeout = std::chrono::seconds(30);
    ModelSession::resetSharedForTesting(c);
    PhoneModels::manifestOverride = argv[2];
    ModelFetch::chunk = std::stoll(argv[3]);
    bool installed = false;
    PhoneModels::ProgressBlock done({}, [&](bool ok, const std::string& message) {
      installed = ok;
      std::printf("%s\n", message.c_str());
    });
    PhoneModels::fetchMissing(false, &done);
    return installed ? 0 : 1;
  }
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
