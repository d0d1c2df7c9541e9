#include <gtest/gtest.h>

#include <set>

#include "DownloadFixture.h"
#include "Platform/Storage/Files.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Fault = LoopbackHttpServer::Fault;
using Item = PhoneModels::Item;

namespace {

constexpr std::int64_t MiB = 1048576;

// An entry for a file the server holds, with or without its checksum.
Json served(const std::string& dest, const LoopbackHttpServer::Content& content, bool withSha = true,
            const std::string& group = "") {
  Json e = {{"asset", dest}, {"dest", dest}, {"size", content.size()}};
  if (withSha) e["sha256"] = LoopbackHttpServer::sha256(content);
  if (!group.empty()) e["group"] = group;
  return e;
}

}  // namespace

using FetchTest = DownloadFixture;

TEST_F(FetchTest, NothingToFetchReportsWithoutTheNetwork) {
  ProgressLog empty;
  PhoneModels::fetch({}, &empty.block);
  EXPECT_EQ(empty.results, (std::vector<std::pair<bool, std::string>>{{true, "All models are installed"}}));

  auto a = LoopbackHttpServer::bytes(Bytes(10, 1));
  manifestOf({served("a.onnx", *a), served("b.onnx", *a, false, "g")});
  put("a.onnx", 10, 1);
  put("b.onnx", 10, 1);
  ProgressLog installed;
  PhoneModels::fetch(PhoneModels::manifest(), &installed.block);
  EXPECT_EQ(installed.results, (std::vector<std::pair<bool, std::string>>{{true, "2 files installed"}}));

  ProgressLog group;
  EXPECT_TRUE(PhoneModels::fetchGroup("g", &group.block));
  EXPECT_TRUE(group.results.empty());
  EXPECT_TRUE(empty.steps.empty() && installed.steps.empty() && group.steps.empty());
  EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(FetchTest, AnEntryArrivesInChunksAndIsInstalled) {
  auto file = LoopbackHttpServer::pattern(2500);
  server.serve("/m/a.onnx", file);
  manifestOf({served("m/a.onnx", *file)});
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  EXPECT_EQ(log.results, (std::vector<std::pair<bool, std::string>>{{true, "1 files installed"}}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"/m/a.onnx bytes=0-999", "/m/a.onnx bytes=1000-1999",
                                                "/m/a.onnx bytes=2000-2499"}));
  EXPECT_EQ(readWholeFile(root / "m/a.onnx"), LoopbackHttpServer::all(*file));
  EXPECT_FALSE(fs::exists(root / "m/a.onnx.part"));
  EXPECT_TRUE(fs::is_empty(ModelSession::resumeDir()));
  EXPECT_EQ(logLinesOf("PhoneModels"), std::vector<std::string>{"I installed m/a.onnx (0 MB)"});
  // Progress only grows, ends at the total, and comes from the fetch and from the session's queue.
  std::int64_t last = 0;
  std::set<std::string> threads;
  for (const auto& step : log.steps) {
    EXPECT_EQ(step.file, "m/a.onnx");
    EXPECT_EQ(step.total, 2500);
    EXPECT_GE(step.done, last);
    last = step.done;
    threads.insert(step.thread);
  }
  EXPECT_EQ(last, 2500);
  EXPECT_TRUE(threads.contains(currentThreadName()));
  EXPECT_TRUE(threads.contains(ModelSession::DELEGATE_QUEUE));
}

TEST_F(FetchTest, APartedEntryResumesInsideItsSecondPart) {
  Bytes p0(100), p1(50);
  for (int i = 0; i < 100; ++i) p0[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 50; ++i) p1[i] = static_cast<std::uint8_t>(200 + i);
  server.serve("/p0", LoopbackHttpServer::bytes(p0));
  server.serve("/p1", LoopbackHttpServer::bytes(p1));
  Bytes whole = p0;
  whole.insert(whole.end(), p1.begin(), p1.end());
  manifestOf({{{"asset", "x"},
               {"dest", "j.bin"},
               {"size", 150},
               {"sha256", LoopbackHttpServer::sha256(*LoopbackHttpServer::bytes(whole))},
               {"parts", {{{"asset", "p0"}, {"size", 100}}, {{"asset", "p1"}, {"size", 50}}}}}});
  writeFileAtomically(root / "j.bin.part", Bytes(whole.begin(), whole.begin() + 120));
  ProgressLog log;
  PhoneModels::fetchMissing(true, &log.block);
  EXPECT_EQ(log.results.at(0).first, true);
  EXPECT_EQ(ranges(), std::vector<std::string>{"/p1 bytes=20-49"});
  EXPECT_EQ(readWholeFile(root / "j.bin"), whole);
  EXPECT_EQ(logLinesOf("PhoneModels"), std::vector<std::string>{"I installed j.bin (0 MB, 2 parts joined)"});
}

TEST_F(FetchTest, APartFileLongerThanTheEntryStartsOver) {
  auto file = LoopbackHttpServer::pattern(800);
  server.serve("/a", file);
  manifestOf({served("a", *file)});
  put("a.part", 900);
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  EXPECT_TRUE(log.results.at(0).first);
  EXPECT_EQ(ranges(), std::vector<std::string>{"/a -"});  // one plain request from byte 0
  EXPECT_EQ(readWholeFile(root / "a"), LoopbackHttpServer::all(*file));
}

TEST_F(FetchTest, TheSpaceCheckLeavesRoomForOneChunk) {
  ModelFetch::chunk = 256 * MiB;
  const struct {
    std::optional<std::int64_t> free;
    std::int64_t size;
    bool fails;
  } cases[] = {{1024 * MiB, 600 * MiB, false},
               {1024 * MiB, 800 * MiB, true},
               {std::nullopt, 800 * MiB, false},
               {120, 60, false},
               {119, 60, true}};
  for (const auto& c : cases) {
    LinkLog::clear();
    auto free = c.free;
    PhoneModels::spaceQueriesForTesting = PhoneModels::SpaceQueries{
        [free](const fs::path&) { return free; }, [](const fs::path&) { return std::optional<std::int64_t>(); }};
    manifestOf({{{"asset", "nowhere"}, {"dest", "big.gguf"}, {"size", c.size}}});
    const int before = server.requestCount();
    ProgressLog log;
    PhoneModels::fetchMissing(false, &log.block);
    ASSERT_EQ(log.results.size(), 1u);
    const bool noSpace = log.results[0].second.find("Not enough free space") != std::string::npos;
    EXPECT_EQ(noSpace, c.fails) << log.results[0].second;
    if (c.fails) {
      EXPECT_EQ(log.results[0].second,
                "big.gguf: Not enough free space (big.gguf: " + std::to_string(c.size >> 20) + " MB)");
      EXPECT_EQ(server.requestCount(), before);
    }
  }
}

// How an entry's end is checked: size, digest in any letter case, nothing when neither is known.
TEST_F(FetchTest, SizeAndChecksumDecideTheInstall) {
  Bytes data(150, 'd');
  auto content = LoopbackHttpServer::bytes(data);
  const std::string sha = LoopbackHttpServer::sha256(*content);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server.serve("/f", content);
  const struct {
    const char* name;
    Json entry;
    std::optional<std::string> failure;
    bool partStays;
    std::vector<std::string> ranges;
  } cases[] = {
      {"upper-case digest", {{"asset", "f"}, {"dest", "e"}, {"size", 150}, {"sha256", upper}}, {}, false, {"/f -"}},
      {"wrong size",
       {{"asset", "f"}, {"dest", "e"}, {"size", 160}, {"parts", {{{"asset", "f"}, {"size", 150}}}}},
       "e: e is 150 B, manifest says 160",
       true,
       {"/f -"}},
      {"wrong digest",
       {{"asset", "f"}, {"dest", "e"}, {"size", 150}, {"sha256", "00"}},
       "e: e failed its checksum",
       false,
       {"/f -"}},
      {"size not known", {{"asset", "f"}, {"dest", "e"}, {"sha256", sha}}, {}, false, {"/f -"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(root / "e", ec);
    fs::remove(root / "e.part", ec);
    LinkLog::clear();
    const int before = server.requestCount();
    manifestOf({c.entry});
    ProgressLog log;
    PhoneModels::fetchMissing(false, &log.block);
    ASSERT_EQ(log.results.size(), 1u) << c.name;
    EXPECT_EQ(log.results[0].first, !c.failure.has_value()) << c.name;
    if (c.failure) {
      EXPECT_EQ(log.results[0].second, *c.failure) << c.name;
    }
    EXPECT_EQ(fs::exists(root / "e"), !c.failure.has_value()) << c.name;
    EXPECT_EQ(fs::exists(root / "e.part"), c.partStays) << c.name;
    std::vector<std::string> asked;
    auto all = ranges();
    for (std::size_t i = static_cast<std::size_t>(before); i < all.size(); ++i) asked.push_back(all[i]);
    EXPECT_EQ(asked, c.ranges) << c.name;
  }
}

TEST_F(FetchTest, WithoutAChecksumTheInstallIsLoggedAsUnchecked) {
  auto file = LoopbackHttpServer::pattern(300);
  server.serve("/u", file);
  manifestOf({served("u", *file, false)});
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  EXPECT_EQ(
      logLinesOf("PhoneModels"),
      (std::vector<std::string>{"W u: no checksum in the manifest, installed unchecked", "I installed u (0 MB)"}));
}

TEST_F(FetchTest, TheFirstFailureEndsTheFetch) {
  auto a = LoopbackHttpServer::pattern(10), c = LoopbackHttpServer::pattern(10, 3);
  server.serve("/a", a);
  server.serve("/c", c);
  Json missing = {{"asset", "b.bin"}, {"dest", "b"}, {"size", 10}};
  manifestOf({served("a", *a), missing, served("c", *c)});
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  EXPECT_EQ(log.results, (std::vector<std::pair<bool, std::string>>{{false, "b: HTTP 404 for b.bin"}}));
  EXPECT_TRUE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / "c"));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"/a -", "/b.bin -"}));
  EXPECT_EQ(countInLog("E PhoneModels: fetching b.bin: HTTP 404 for b.bin"), 1);
}

TEST_F(FetchTest, CancellingBetweenChunksStopsBeforeTheNextRequest) {
  auto file = LoopbackHttpServer::pattern(3000);
  server.serve("/a", file);
  manifestOf({served("a", *file)});
  PhoneModels::ProgressBlock cancelAfterFirst([&](const std::string&, std::int64_t done, std::int64_t) {
    if (done >= 1000) PhoneModels::setCancelled(true);
  });
  PhoneModels::fetchMissing(false, &cancelAfterFirst);
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(PhoneModels::fileSize(root / "a.part"), 1000);
  EXPECT_EQ(countInLog("E PhoneModels: fetching a: cancelled"), 1);
}

TEST_F(FetchTest, AnEmptyPartialAnswerIsNoProgress) {
  auto file = LoopbackHttpServer::pattern(3000);
  server.serve("/a", file);
  server.fault(Fault::empty206, 1);
  manifestOf({served("a", *file)});
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  EXPECT_EQ(log.results.at(0).second, "a: no bytes received for a");
  EXPECT_EQ(PhoneModels::fileSize(root / "a.part"), 1000);
}

// Bodies go straight into the part file; a commit at an offset above 0 flushes it, and that
// flush has returned before the next body is written there and before the checksum reads it.
TEST_F(FetchTest, EachFlushReturnsBeforeTheNextBodyAndTheChecksum) {
  std::mutex m;
  std::vector<std::pair<std::string, std::int64_t>> trace;
  auto note = [&](const std::string& step, std::int64_t offset) {
    std::lock_guard lock(m);
    trace.emplace_back(step, offset);
  };
  TransferConfiguration c = configuration();
  c.placedForTesting = [&](std::uint64_t, std::int64_t offset) { note("placed", offset); };
  ModelSession::resetSharedForTesting(c);
  ModelFetch::traceForTesting = [&](const char* step, std::int64_t offset) { note(step, offset); };
  auto file = LoopbackHttpServer::pattern(3500);
  server.serve("/a", file);
  manifestOf({served("a", *file)});
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  ModelFetch::traceForTesting = nullptr;
  ASSERT_TRUE(log.results.at(0).first) << log.results[0].second;
  EXPECT_EQ(readWholeFile(root / "a"), LoopbackHttpServer::all(*file));

  std::vector<std::int64_t> placed, flushed;
  for (const auto& [step, offset] : trace) {
    if (step == "placed") placed.push_back(offset);
    if (step == "flushed") flushed.push_back(offset);
  }
  EXPECT_EQ(placed, (std::vector<std::int64_t>{0, 1000, 2000, 3000}));
  EXPECT_EQ(flushed, (std::vector<std::int64_t>{1000, 2000, 3000}));  // one per commit above offset 0
  auto at = [&](const std::string& step, std::int64_t offset) {
    return std::find(trace.begin(), trace.end(), std::make_pair(step, offset)) - trace.begin();
  };
  const auto hashing = at("hashing", 0);
  ASSERT_LT(hashing, static_cast<std::ptrdiff_t>(trace.size()));
  for (std::int64_t f : flushed) {
    EXPECT_LT(at("flushed", f), hashing) << f;
    for (std::int64_t p : placed) {
      if (p > f) {
        EXPECT_LT(at("flushed", f), at("placed", p)) << "flush at " << f << ", next body at " << p;
      }
    }
  }
}

// Each answer is bounded by its request: a 206 by the range asked for, a 200 (the whole part,
// also to a ranged request) by the part's size. One read past the bound it is cut off with the
// part file as it was before it, however long the server would have gone on.
TEST_F(FetchTest, AnAnswerLongerThanItsRequestIsCutOff) {
  ModelFetch::chunk = 512 * 1024;
  auto file = LoopbackHttpServer::pattern(MiB, 7);
  const struct {
    const char* name;
    Fault fault;
    std::int64_t guard;  // the most an endless answer sends (against a fetch that never stops)
    std::optional<std::string> failure;
    std::int64_t partAfter;
  } cases[] = {
      {"200 that never ends", Fault::endless, 64 * MiB, "a: a is 1048577 B, manifest says 1048576", 0},
      {"206 past the asked end", Fault::pastRangeEnd, 0, "a: a is 524289 B, manifest says 524288", 0},
      {"200 with the whole part", Fault::ignoreRange, 0, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(root / "a", ec);
    fs::remove(root / "a.part", ec);
    LoopbackHttpServer local;
    local.serve("/a", file);
    local.fault(c.fault, -1, c.guard);
    writeManifest({{"base_url", local.base()}, {"files", {served("a", *file, false)}}});
    ProgressLog log;
    PhoneModels::fetchMissing(false, &log.block);
    ASSERT_EQ(log.results.size(), 1u);
    if (c.failure) {
      EXPECT_EQ(log.results[0], std::make_pair(false, *c.failure));
      EXPECT_EQ(PhoneModels::fileSize(root / "a.part"), c.partAfter);
      EXPECT_EQ(local.requestCount(), 1);
      EXPECT_LT(local.bytesSent(), 16 * MiB);  // about 1 MiB and what the sockets held
    } else {
      EXPECT_TRUE(log.results[0].first) << log.results[0].second;
      EXPECT_EQ(readWholeFile(root / "a"), LoopbackHttpServer::all(*file));
      EXPECT_EQ(local.requestCount(), 1);  // the whole part in one answer to the first range
    }
  }
}

// A piece that brings more bytes than the manifest gives it would shift the pieces after it: the
// fetch fails and cuts the part file back to the piece's end, and the next fetch goes on with the
// next piece. Only what one chunk brings is checked, so a part file that already reaches into a
// later piece still resumes there (see APartedEntryResumesInsideItsSecondPart).
TEST_F(FetchTest, APieceLongerThanTheManifestSaysIsCutBackToItsSize) {
  Bytes p0(100), p1(50);
  for (int i = 0; i < 100; ++i) p0[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 50; ++i) p1[i] = static_cast<std::uint8_t>(200 + i);
  Bytes longer = p0;
  longer.insert(longer.end(), 20, 0xEE);
  Bytes whole = p0;
  whole.insert(whole.end(), p1.begin(), p1.end());
  const struct {
    const char* name;
    Fault fault;
    std::string failure;
    std::int64_t partAfter;
  } cases[] = {
      // No range was asked, so only the piece's size can tell.
      {"a 206 to a plain request", Fault::partialToPlain, "j.bin: p0 is 120 B, manifest says 100", 100},
      // A 200 is bounded by the piece's size while it arrives.
      {"a 200", Fault::none, "j.bin: p0 is 101 B, manifest says 100", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(root / "j.bin", ec);
    fs::remove(root / "j.bin.part", ec);
    LoopbackHttpServer local;
    local.serve("/p0", LoopbackHttpServer::bytes(longer));
    local.serve("/p1", LoopbackHttpServer::bytes(p1));
    local.fault(c.fault, 0);
    writeManifest({{"base_url", local.base()},
                   {"files",
                    {{{"asset", "x"},
                      {"dest", "j.bin"},
                      {"size", 150},
                      {"parts", {{{"asset", "p0"}, {"size", 100}}, {{"asset", "p1"}, {"size", 50}}}}}}}});
    ProgressLog first;
    PhoneModels::fetchMissing(true, &first.block);
    EXPECT_EQ(first.results.at(0), std::make_pair(false, c.failure));
    EXPECT_FALSE(fs::exists(root / "j.bin"));
    EXPECT_EQ(PhoneModels::fileSize(root / "j.bin.part"), c.partAfter);
    if (c.partAfter == 100) {
      ProgressLog second;
      PhoneModels::fetchMissing(true, &second.block);
      EXPECT_TRUE(second.results.at(0).first) << second.results[0].second;
      EXPECT_EQ(readWholeFile(root / "j.bin"), whole);
    }
  }
}

// A part file that is a link is removed (the link, not what it names) and the entry downloaded
// from byte 0; nothing is written through it and it is never installed. A model file a user
// linked into the folder still counts as installed.
TEST_F(FetchTest, APartFileThatIsALinkIsRemovedNotFollowed) {
  auto file = LoopbackHttpServer::pattern(2500, 8);
  server.serve("/a", file);
  const fs::path outside = home.path() / "outside.bin";
  writeText(outside, std::string(400, 'o'));
  fs::create_symlink(outside, root / "a.part");
  const fs::path linkedModel = home.path() / "mine.gguf";
  writeText(linkedModel, std::string(10, 'm'));
  fs::create_symlink(linkedModel, root / "b");
  manifestOf({served("a", *file), {{"asset", "b"}, {"dest", "b"}, {"size", 10}}});
  ProgressLog log;
  PhoneModels::fetchMissing(false, &log.block);
  ASSERT_EQ(log.results.size(), 1u);
  EXPECT_TRUE(log.results[0].first) << log.results[0].second;
  EXPECT_EQ(readWholeFile(outside), toBytes(std::string(400, 'o')));
  EXPECT_FALSE(fs::is_symlink(root / "a"));
  EXPECT_EQ(readWholeFile(root / "a"), LoopbackHttpServer::all(*file));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"/a bytes=0-999", "/a bytes=1000-1999", "/a bytes=2000-2499"}));
  EXPECT_EQ(countInLog("W PhoneModels: a.part was a link — removed, downloading from byte 0"), 1);
  EXPECT_TRUE(fs::is_symlink(root / "b"));  // installed as it is: no request for it
}

// Every chunk after a piece's first names the version its first bytes came from (If-Range with
// the strong ETag, else Last-Modified); a file that changed meanwhile comes whole, from the
// piece's offset, instead of being joined to the old bytes. Without either validator the request
// goes as before, without If-Range.
TEST_F(FetchTest, ChunksOfAPieceAreTiedToTheVersionOfItsFirstBytes) {
  auto v1 = LoopbackHttpServer::pattern(2500, 21), v2 = LoopbackHttpServer::pattern(2500, 22);
  const struct {
    const char* name;
    std::vector<Fault> validators;
    bool changes;
    std::optional<std::string> ifRange;  // of the second request
    std::vector<std::string> ranges;
  } cases[] = {
      {"strong ETag", {}, true, "\"v1\"", {"bytes=0-999", "bytes=1000-1999"}},
      {"weak ETag: Last-Modified",
       {Fault::weakEtag},
       true,
       "Wed, 21 Oct 2015 07:28:00 GMT",
       {"bytes=0-999", "bytes=1000-1999"}},
      {"no validator", {Fault::noValidator}, false, {}, {"bytes=0-999", "bytes=1000-1999", "bytes=2000-2499"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(root / "a", ec);
    LoopbackHttpServer local;
    local.serve("/a", v1);
    for (Fault f : c.validators) local.fault(f);
    if (c.changes) local.fault(Fault::changedEtag, 1);
    writeManifest({{"base_url", local.base()}, {"files", {served("a", *v1, false)}}});
    std::atomic<bool> changed{false};
    PhoneModels::ProgressBlock changeAfterFirst([&](const std::string&, std::int64_t done, std::int64_t) {
      if (c.changes && done >= 1000 && !changed.exchange(true)) local.serve("/a", v2);
    });
    PhoneModels::fetchMissing(false, &changeAfterFirst);
    EXPECT_EQ(readWholeFile(root / "a"), LoopbackHttpServer::all(c.changes ? *v2 : *v1));
    auto seen = local.requests();
    std::vector<std::string> asked;
    for (const auto& r : seen) asked.push_back(r.range.value_or("-"));
    EXPECT_EQ(asked, c.ranges);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[0].ifRange.has_value());
    EXPECT_EQ(seen[1].ifRange, c.ifRange);
  }
}

// For an entry without a size the fetch cannot tell that its part file is whole; the server's
// 416 can: one whose Content-Range gives the part file's own length means the file is complete,
// and it is checked and installed. Any other 416 stays a failure.
TEST_F(FetchTest, A416ThatNamesThePartFilesLengthCompletesIt) {
  auto file = LoopbackHttpServer::pattern(2500, 31);
  const Bytes whole = LoopbackHttpServer::all(*file);
  server.serve("/a", file);
  const struct {
    const char* name;
    std::size_t have;
    std::optional<std::string> failure;
  } cases[] = {
      {"the whole file", 2500, {}},
      {"longer than the file", 2600, "a: HTTP 416 for a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(root / "a", ec);
    Bytes part = whole;
    part.resize(c.have, 0);
    writeFileAtomically(root / "a.part", part);
    const int before = server.requestCount();
    manifestOf({{{"asset", "a"}, {"dest", "a"}, {"sha256", LoopbackHttpServer::sha256(*file)}}});
    ProgressLog log;
    PhoneModels::fetchMissing(false, &log.block);
    ASSERT_EQ(log.results.size(), 1u);
    EXPECT_EQ(server.requestCount() - before, 1);
    EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(c.have) + "-");
    if (c.failure) {
      EXPECT_EQ(log.results[0], std::make_pair(false, *c.failure));
      EXPECT_EQ(PhoneModels::fileSize(root / "a.part"), static_cast<std::int64_t>(c.have));
    } else {
      EXPECT_TRUE(log.results[0].first) << log.results[0].second;
      EXPECT_EQ(readWholeFile(root / "a"), whole);
    }
  }
}
