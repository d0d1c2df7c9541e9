/*
 * These tests load a small model through LlamaCore and check its state, its exact log lines and
 * the verdict file that Accel keeps about the GPU. The fixture supplies replaceable device facts
 * and an empty log, so one machine can play a device with or without a GPU. A GPU load opens a
 * probe in the verdict file, unless the verdict is already "gpu" or the GPU is a pretended one;
 * CPU loads leave the file alone. Later tests cover moves between backends, the stop flags and the
 * filtering of llama.cpp's log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Assistant/Language/Accel.h"
#include "Assistant/Language/LlamaCore.h"
#include "LanguageTestSupport.h"
#include "Platform/Storage/Files.h"
#include "TestClock.h"
#include "TestFiles.h"
#include "TestHome.h"

using namespace tavro;
using Backend = LlamaCore::Backend;

namespace {

class LlamaCoreTest : public ::testing::Test {
 protected:
  // No value means the file could not be opened, which the tests read as "no probe was ever
  // started"; an empty file would give an empty string instead.
  std::optional<std::string> verdictFileText() {
    std::ifstream in(Accel::verdictFile());
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The runtime's own lines, without the device listing.
  std::vector<std::string> runtimeLines() {
    std::vector<std::string> out;
    for (auto& line : log.of(LlamaCore::TAG)) {
      if (line.find("ggml device[") == std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The log comes last, so it starts
  // empty after the facts are installed, and the facts reset Accel while the home still exists.
  test::ScopedAppHome home;
  test::ScopedVirtualClock clock;
  test::ScopedFacts facts;
  test::LogCapture log;
  const std::string chat = test::testModel("chat");
  const std::string missing = test::testModel("not-there");
};

}  // namespace

TEST_F(LlamaCoreTest, BackendTextsAreExact) {
  EXPECT_STREQ(LlamaCore::text(Backend::gpu), "Metal");
  EXPECT_STREQ(LlamaCore::text(Backend::cpu), "CPU");
  EXPECT_EQ(LlamaCore::backendNamed("Metal"), Backend::gpu);
  EXPECT_EQ(LlamaCore::backendNamed("CPU"), Backend::cpu);
  // The lookup is case-sensitive and knows no aliases; a near miss yields no value, not a default.
  EXPECT_EQ(LlamaCore::backendNamed("metal"), std::nullopt);
  EXPECT_EQ(LlamaCore::backendNamed("GPU"), std::nullopt);
}

TEST_F(LlamaCoreTest, LoadsOnTheCpuWithTheEngineThreadCount) {
  // With no performance cores reported, the thread count comes from the three active processors,
  // which the "threads 3" below confirms.
  facts.cores(0, 3);
  LlamaCore core;
  ASSERT_TRUE(core.load(chat, Backend::cpu));
  EXPECT_TRUE(core.isLoaded());
  EXPECT_EQ(core.backend(), Backend::cpu);
  EXPECT_FALSE(core.flags().onGpu());
  // A CPU load has nothing to prove about Metal, so it counts as proven.
  EXPECT_TRUE(core.metalProven());
  EXPECT_EQ(core.modelLabel(), "chat");
  auto lines = runtimeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "I Loading neural model from " + chat + " on CPU...");
  // The load time varies from run to run, so it is matched as digits while the rest must be exact.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(I LLM ready on CPU in \d+ ms \(threads 3, n_ctx 4096\))")))
      << lines[1];
  EXPECT_FALSE(verdictFileText());  // no probe on the CPU

  core.release();
  EXPECT_FALSE(core.isLoaded());
  EXPECT_TRUE(core.cachedTokens().empty());
  EXPECT_EQ(core.modelLabel(), "chat");  // the path of the last load stays
  core.release();                        // harmless when nothing is loaded
}

TEST_F(LlamaCoreTest, AMissingFileOnTheGpuFailsTwiceAndClosesItsProbe) {
  facts.gpu(true);
  LlamaCore core;
  // One call makes both attempts: the GPU failure falls through to the CPU, and the result is
  // false only because that fails as well.
  EXPECT_FALSE(core.load(missing, Backend::gpu));
  EXPECT_FALSE(core.isLoaded());
  EXPECT_EQ(runtimeLines(), (std::vector<std::string>{
                                "I Loading neural model from " + missing + " on Metal...",
                                "E llama_model_load_from_file failed for: " + missing + " (Metal)",
                                "I Loading neural model from " + missing + " on CPU...",
                                "E llama_model_load_from_file failed for: " + missing + " (CPU)",
                            }));
  EXPECT_TRUE(log.has("I Accel: Metal verdict: cpu"));
  // The probe must not stay open after the failure, or the file would still say "probing" although
  // no load is under way.
  EXPECT_EQ(verdictFileText(), "cpu");
}

TEST_F(LlamaCoreTest, AskingForTheGpuWithoutOneLoadsOnTheCpuWithoutAProbe) {
  LlamaCore core;
  ASSERT_TRUE(core.load(chat, Backend::gpu));
  // The load succeeds, so callers must ask backend() where the model really runs and not rely on
  // what they requested.
  EXPECT_EQ(core.backend(), Backend::cpu);
  EXPECT_TRUE(log.has("W QwenEngine: Metal requested but no GPU device registered — using the CPU"));
  EXPECT_TRUE(log.has("I QwenEngine: ggml device[0] = CPU ("));
  EXPECT_TRUE(log.has("on CPU..."));
  EXPECT_FALSE(verdictFileText());
}

TEST_F(LlamaCoreTest, GpuLoadsProbeUnlessTheVerdictIsAlreadyGpu) {
  facts.gpu(true);
  {
    LlamaCore core;
    ASSERT_TRUE(core.load(chat, Backend::gpu));
    EXPECT_EQ(core.backend(), Backend::gpu);
    EXPECT_TRUE(core.flags().onGpu());
    // Loading alone proves nothing: the verdict stays at "probing" even though the model is ready
    // on Metal.
    EXPECT_FALSE(core.metalProven());
    EXPECT_EQ(verdictFileText(), "probing");
    EXPECT_TRUE(std::regex_search(log.lines().back(), std::regex(R"(LLM ready on Metal in \d+ ms)")));
    core.release();
    // Releasing must clear the flag, because a set onGpu makes shouldStop() depend on the app
    // being in the foreground.
    EXPECT_FALSE(core.flags().onGpu());
  }
  // A recorded "gpu" verdict counts as proof, so the next load leaves the file as it is instead of
  // reopening the probe.
  Accel::writeVerdict("gpu");
  LlamaCore core;
  ASSERT_TRUE(core.load(chat, Backend::gpu));
  EXPECT_TRUE(core.metalProven());
  EXPECT_EQ(verdictFileText(), "gpu");
}

TEST_F(LlamaCoreTest, PretendGpuRunsAsTheGpuAndNeverProbes) {
  // The switch is process-wide; the fixture's facts turn it off again when the test ends.
  LlamaCore::setTestPretendGpu(true);
  LlamaCore core;
  ASSERT_TRUE(core.load(chat, Backend::gpu));
  EXPECT_EQ(core.backend(), Backend::gpu);
  EXPECT_TRUE(core.metalProven());
  EXPECT_FALSE(verdictFileText());
  EXPECT_FALSE(log.has("Metal requested but no GPU device"));
}

TEST_F(LlamaCoreTest, ASecondLoadFreesTheFirstAndAFailedOneLeavesNothing) {
  LlamaCore core;
  ASSERT_TRUE(core.load(chat, Backend::cpu));
  // The first model is given up before the new file is known to load, so a failure does not fall
  // back to it.
  EXPECT_FALSE(core.load(missing, Backend::cpu));
  EXPECT_FALSE(core.isLoaded());
  EXPECT_EQ(core.modelPath(), chat);  // a later load can still try the last good file
  EXPECT_FALSE(core.ensureBackend(Backend::cpu));
  std::vector<std::string> pieces;
  // The failure reaches the caller twice, as a false result and as an error text delivered through
  // the piece callback like an answer.
  EXPECT_FALSE(core.generate("s", "u", {}, [&](const std::string& p) { pieces.push_back(p); }));
  EXPECT_EQ(pieces, std::vector<std::string>{"Error: Neural model not loaded."});
  EXPECT_TRUE(log.has("E QwenEngine: Cannot generate: neural model not loaded"));
}

// llama.cpp would wait for a writer on a FIFO: the load fails at once, and a link to a model
// still loads.
TEST_F(LlamaCoreTest, AModelPathThatIsNoRegularFileFailsAtOnce) {
  TempFolder dir;
  const std::string fifo = (dir.path() / "model.gguf").string();
  ASSERT_TRUE(test::makeFifo(fifo));
  LlamaCore core;
  // Starts as true so that the check below passes only if load() really ran and returned false.
  bool loaded = true;
  EXPECT_TRUE(test::endsWithin(std::chrono::seconds(5), fifo, [&] { loaded = core.load(fifo, Backend::cpu); }));
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(core.isLoaded());
  // This is the sole line, with no "Loading neural model" before it, so the file type is checked
  // before any attempt to load.
  EXPECT_EQ(runtimeLines(), (std::vector<std::string>{"E not loading " + fifo + ": not a regular file"}));

  const std::string linked = (dir.path() / "linked.gguf").string();
  std::filesystem::create_symlink(chat, linked);
  EXPECT_TRUE(core.load(linked, Backend::cpu));
}

TEST_F(LlamaCoreTest, EnsureBackendMovesOnlyWhenThereIsSomewhereToGo) {
  LlamaCore core;
  EXPECT_FALSE(core.ensureBackend(Backend::cpu));  // nothing loaded
  ASSERT_TRUE(core.load(chat, Backend::cpu));
  log.clear();
  EXPECT_TRUE(core.ensureBackend(Backend::cpu));
  // True means that a loaded model is ready for use, not that it sits on the requested backend.
  EXPECT_TRUE(core.ensureBackend(Backend::gpu));  // no GPU: stays, without a reload
  EXPECT_EQ(core.backend(), Backend::cpu);
  EXPECT_EQ(log.count("Loading neural model"), 0);
  EXPECT_EQ(log.count("switching the LLM"), 0);

  facts.gpu(true);
  // The verdict and the watch come after facts.gpu(), because that call resets Accel's process
  // state. With "gpu" on record the move needs no probe.
  Accel::writeVerdict("gpu");
  Accel::watchAppState();
  EXPECT_TRUE(core.ensureBackend(Backend::gpu));
  EXPECT_EQ(core.backend(), Backend::gpu);
  EXPECT_TRUE(log.has("I QwenEngine: switching the LLM CPU → Metal (app active)"));
  EXPECT_EQ(log.count("ggml device[0] = "), 1);  // listed by the one load of the move
  Application::shared().setState(AppState::background);
  log.clear();
  EXPECT_TRUE(core.ensureBackend(Backend::cpu));
  EXPECT_EQ(core.backend(), Backend::cpu);
  auto lines = runtimeLines();
  // Asserted, because the indexing below needs two lines; the lines after those are left open.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "I switching the LLM Metal → CPU (app not active)");
  EXPECT_EQ(lines[1], "I Loading neural model from " + chat + " on CPU...");
}

TEST_F(LlamaCoreTest, AFailedReloadInsideEnsureBackendLeavesItUnloaded) {
  TempFolder other("ulvotavro-models");  // a copy we can delete
  const std::string copy = (other.path() / "copy.gguf").string();
  // The test deletes its model file, so it works on a copy and leaves the shared one for other
  // tests.
  std::filesystem::copy_file(chat, copy);
  facts.gpu(true);
  Accel::writeVerdict("gpu");
  LlamaCore core;
  ASSERT_TRUE(core.load(copy, Backend::gpu));
  std::filesystem::remove(copy);
  // The move frees the Metal model before it reads the file again, so a vanished file leaves
  // nothing loaded. The path is kept all the same.
  EXPECT_FALSE(core.ensureBackend(Backend::cpu));
  EXPECT_FALSE(core.isLoaded());
  EXPECT_EQ(core.modelPath(), copy);
}

TEST_F(LlamaCoreTest, ModelLabelIsTheFileNameWithoutItsExtension) {
  TempFolder folder("ulvotavro-models");
  struct Case {
    const char* file;
    const char* label;
  } cases[] = {{"Qwen3-1.7B-Q4_0.gguf", "Qwen3-1.7B-Q4_0"}, {".gguf", "no model"}};
  EXPECT_EQ(LlamaCore().modelLabel(), "no model");
  LlamaCore core;
  for (const Case& c : cases) {
    const auto link = folder.path() / c.file;
    // The label comes from the path given to load(), not from the link's target, so one model can
    // stand in for differently named files.
    std::filesystem::create_symlink(chat, link);
    ASSERT_TRUE(core.load(link.string(), Backend::cpu)) << c.file;
    EXPECT_EQ(core.modelLabel(), c.label);
  }
}

// The table spells out (abort and armed) or (onGpu and not foreground). An abort without arming
// does not stop, and being in the background matters only on the GPU.
TEST_F(LlamaCoreTest, StopTestCombinesTheWearersStopWithTheForeground) {
  struct Case {
    bool abort, armed, onGpu, foreground, stop;
  } cases[] = {
      {false, false, false, false, false}, {true, false, false, false, false}, {false, true, false, false, false},
      {true, true, false, true, true},     {false, false, true, true, false},  {false, false, true, false, true},
      {true, false, true, true, false},
  };
  for (const Case& c : cases) {
    Accel::resetForTesting();
    // Captured by value, since the function stays installed after this pass of the loop. It has to
    // be in place before watchAppState(), so that the watch starts from this case's state.
    facts.custom([&](EngineFacts& f) { f.readForeground = [fg = c.foreground] { return fg; }; });
    Accel::watchAppState();
    LlamaCore::Flags flags;
    flags.setAbort(c.abort);
    flags.setArmed(c.armed);
    flags.setOnGpu(c.onGpu);
    EXPECT_EQ(flags.shouldStop(), c.stop) << c.abort << c.armed << c.onGpu << c.foreground;
  }
  // Nothing recorded yet counts as not in the foreground.
  Accel::resetForTesting();
  LlamaCore::Flags flags;
  flags.setOnGpu(true);
  EXPECT_TRUE(flags.shouldStop());
}

// Fragments are joined until a newline, and a continuation (level 5) keeps the level that began
// the line. Warnings and errors pass whatever they say and debug lines are dropped; info lines
// pass only for certain content, so flash_attn gets through and n_ctx does not. Outer spaces are
// trimmed, and an empty line yields nothing.
TEST_F(LlamaCoreTest, LlamaLogLinesAreAssembledAndFiltered) {
  struct Call {
    int level;
    const char* text;
  };
  struct Case {
    std::vector<Call> calls;
    std::vector<std::string> forwarded;
  } cases[] = {
      {{{2, "load_tensors: "}, {5, "offloading 0 repeating layers"}, {5, " to GPU\n"}},
       {"I load_tensors: offloading 0 repeating layers to GPU"}},
      {{{3, "warn begins "}, {5, "and ends\n"}}, {"W warn begins and ends"}},
      {{{2, "llama_kv_cache:        CPU KV buffer size =     0.00 MiB\n"}}, {}},
      {{{2, "llama_context: flash_attn    = auto\n"}}, {"I llama_context: flash_attn    = auto"}},
      {{{2, "llama_context: n_ctx         = 4096\n"}}, {}},
      {{{3, "anything at all\n"}}, {"W anything at all"}},
      {{{4, "  it broke  \n"}}, {"E it broke"}},
      {{{1, "debug says error failed warning\n"}}, {}},
      {{{2, "\n"}}, {}},
      {{{2, "Offload"}, {2, " lower case offload\n"}}, {"I Offload lower case offload"}},
      {{{2, "MTL and Metal are markers\n"}}, {"I MTL and Metal are markers"}},
  };
  for (const Case& c : cases) {
    log.clear();
    // Every case ends its text with a newline, so no half-built line is carried into the next one.
    for (const Call& call : c.calls) LlamaCore::log(call.level, call.text);
    EXPECT_EQ(log.of("LlamaCore"), c.forwarded) << c.calls.front().text;
  }
}
