#include <gtest/gtest.h>

#include "DownloadFixture.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Fault = LoopbackHttpServer::Fault;

namespace {

struct FaultAt {
  Fault fault;
  int nth;
  std::int64_t at;
};

// How each answer a server or network can give ends a fetch of a 2500-byte entry in chunks of
// 1000 (the fault strikes the second request, or the resumed one), what the part file holds
// then, and whether the next fetch completes the entry.
struct Row {
  const char* name;
  std::vector<FaultAt> faults;
  std::string result;  // the start of the first fetch's result text
  std::int64_t partAfter;
  std::vector<std::string> secondRanges;  // the requests of the next fetch
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"200 to a fresh ranged request", {{Fault::ignoreRange, 1, 0}}, "1 files installed", -1, {}},
      {"a wrong start",
       {{Fault::wrongStart, 1, 0}},
       "a: a: asked for byte 1000, server sent from 1001",
       1000,
       {"bytes=1000-1999", "bytes=2000-2499"}},
      {"416", {{Fault::status416, 1, 0}}, "a: HTTP 416 for a", 1000, {"bytes=1000-1999", "bytes=2000-2499"}},
      {"500", {{Fault::status500, 1, 0}}, "a: HTTP 500 for a", 1000, {"bytes=1000-1999", "bytes=2000-2499"}},
      {"an empty 206",
       {{Fault::empty206, 1, 0}},
       "a: no bytes received for a",
       1000,
       {"bytes=1000-1999", "bytes=2000-2499"}},
      // What arrived before a failure of the network stays in the part file.
      {"a stall", {{Fault::stall, 1, 200}}, "a: the request timed out", 1200, {"bytes=1200-2199", "bytes=2200-2499"}},
      {"a drop",
       {{Fault::dropAt, 1, 1300}},
       "a: the network connection was lost",
       1300,
       {"bytes=1300-2299", "bytes=2300-2499"}},
      {"an early close",
       {{Fault::shortBody, 1, 300}},
       "a: the network connection was lost",
       1300,
       {"bytes=1300-2299", "bytes=2300-2499"}},
      // The whole part from its first byte replaces what the part file held of it.
      {"a drop, then 200 to the rest",
       {{Fault::dropAt, 1, 1300}, {Fault::ignoreRange, 2, 0}},
       "a: the network connection was lost",
       1300,
       {"bytes=1300-2299"}},
      // The next request on the kept-alive connection reads those bytes as its answer.
      {"bytes after a body",
       {{Fault::junkAfterBody, 0, 0}},
       "a: the server's response was not understood",
       1000,
       {"bytes=1000-1999", "bytes=2000-2499"}},
      // The rest is asked for with If-Range; another version comes whole.
      {"a drop, then a changed ETag",
       {{Fault::dropAt, 1, 1300}, {Fault::changedEtag, 2, 0}},
       "a: the network connection was lost",
       1300,
       {"bytes=1300-2299"}},
  };
  return r;
}

}  // namespace

struct FetchFaultTest : DownloadFixture {
  FetchFaultTest() { ModelSession::resetSharedForTesting(configuration(std::chrono::seconds(1))); }
};

TEST_F(FetchFaultTest, EachFaultEndsAsTheTableSaysAndTheNextFetchCompletes) {
  auto file = LoopbackHttpServer::pattern(2500, 11);
  const Bytes whole = LoopbackHttpServer::all(*file);
  for (const Row& row : rows()) {
    for (bool withSha : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (withSha ? ", with a checksum" : ", without a checksum"));
      std::error_code ec;
      fs::remove(root / "a", ec);
      fs::remove(root / "a.part", ec);
      ModelSession::dropResume("a");
      LoopbackHttpServer local;
      local.serve("/a", file);
      for (const FaultAt& f : row.faults) local.fault(f.fault, f.nth, f.at);
      Json entry = {{"asset", "a"}, {"dest", "a"}, {"size", 2500}};
      if (withSha) entry["sha256"] = LoopbackHttpServer::sha256(*file);
      writeManifest({{"base_url", local.base()}, {"files", {entry}}});

      ProgressLog first;
      PhoneModels::fetchMissing(false, &first.block);
      local.releaseStalls();
      ASSERT_EQ(first.results.size(), 1u);
      EXPECT_EQ(first.results[0].second.rfind(row.result, 0), 0u) << first.results[0].second;
      if (row.partAfter < 0) {
        EXPECT_EQ(readWholeFile(root / "a"), whole);
        continue;
      }
      EXPECT_FALSE(first.results[0].first);
      EXPECT_EQ(PhoneModels::fileSize(root / "a.part"), row.partAfter);

      const int before = local.requestCount();
      ProgressLog second;
      PhoneModels::fetchMissing(false, &second.block);
      ASSERT_EQ(second.results.size(), 1u);
      EXPECT_TRUE(second.results[0].first) << second.results[0].second;
      EXPECT_EQ(readWholeFile(root / "a"), whole);
      std::vector<std::string> asked;
      auto seen = local.requests();
      for (std::size_t i = static_cast<std::size_t>(before); i < seen.size(); ++i) {
        asked.push_back(seen[i].range.value_or("-"));
      }
      EXPECT_EQ(asked, row.secondRanges);
    }
  }
}
