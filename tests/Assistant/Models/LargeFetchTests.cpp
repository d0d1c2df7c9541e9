#include <gtest/gtest.h>

#include "DownloadFixture.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace tavro::test;
using Fault = LoopbackHttpServer::Fault;

namespace {

constexpr std::int64_t MiB = 1048576;

// 600 MiB served from the pattern (no memory), at the real chunk size.
struct LargeFetchTest : DownloadFixture {
  std::shared_ptr<LoopbackHttpServer::Content> file = LoopbackHttpServer::pattern(600 * MiB, 5);
  LargeFetchTest() {
    ModelFetch::chunk = 268435456;
    server.serve("/big.gguf", file);
    manifestOf({{{"asset", "big.gguf"},
                 {"dest", "big.gguf"},
                 {"size", 600 * MiB},
                 {"sha256", LoopbackHttpServer::sha256(*file)}}});
  }
};

}  // namespace

TEST_F(LargeFetchTest, SixHundredMebibytesArriveInThreeRangesAndVerify) {
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  ASSERT_EQ(log.results.size(), 1u);
  EXPECT_TRUE(log.results[0].first) << log.results[0].second;
  EXPECT_EQ(ranges(), (std::vector<std::string>{"/big.gguf bytes=0-268435455", "/big.gguf bytes=268435456-536870911",
                                                "/big.gguf bytes=536870912-629145599"}));
  EXPECT_EQ(PhoneModels::fileSize(root / "big.gguf"), 600 * MiB);
  EXPECT_EQ(countInLog("I PhoneModels: installed big.gguf (600 MB)"), 1);
}

// A connection lost at 300 MiB ends the fetch with 300 MiB in the part file; the next one goes on
// from there in chunks (300 to 556 MiB with If-Range, then the rest), and the server sends 300 MiB
// in all.
TEST_F(LargeFetchTest, ADropAtThreeHundredMebibytesResumesFromThere) {
  server.fault(Fault::dropAt, 1, 300 * MiB);
  ProgressLog first;
  PhoneModels::fetchMissing(false, &first.block);
  ASSERT_EQ(first.results.size(), 1u);
  EXPECT_FALSE(first.results[0].first);
  EXPECT_EQ(first.results[0].second.rfind("big.gguf: the network connection was lost", 0), 0u)
      << first.results[0].second;
  EXPECT_EQ(PhoneModels::fileSize(root / "big.gguf.part"), 300 * MiB);

  const std::int64_t sentBefore = server.bytesSent();
  ProgressLog second;
  PhoneModels::fetchMissing(false, &second.block);
  ASSERT_EQ(second.results.size(), 1u);
  EXPECT_TRUE(second.results[0].first) << second.results[0].second;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].range, "bytes=314572800-583008255");
  EXPECT_EQ(seen[2].ifRange, "\"v1\"");
  EXPECT_EQ(seen[3].range, "bytes=583008256-629145599");
  EXPECT_EQ(server.bytesSent() - sentBefore, 300 * MiB);
  EXPECT_EQ(PhoneModels::fileSize(root / "big.gguf"), 600 * MiB);
}
