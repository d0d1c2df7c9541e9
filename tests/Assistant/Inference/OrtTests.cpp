/*
 * Checks the ONNX Runtime wrapper from opening a model to reading results: a session comes from a
 * path, a label and a thread count, tensors are built from plain arrays, and outputs are read back
 * as vectors. Success in opening is judged partly by exact log lines, so the fixture empties the
 * log before each test. The later tests turn to the bool flags, which are a shared pair of tensors
 * made through a small cast model written to the temporary folder. One of them moves the
 * application root about to make that write fail and then succeed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Inference/OrtBoolFlags.h"
#include "Platform/Storage/Files.h"
#include "SpeechFixtures.h"
#include "TestFiles.h"
#include "TestHome.h"

// Inside the namespace, Ort is this system's wrapper and ::Ort the runtime's own namespace.
namespace tavro {

using namespace tavro::test;

namespace {

class OrtTest : public ::testing::Test {
 protected:
  // The log outlives a single test, so lines left by an earlier one would upset the exact counts
  // below.
  void SetUp() override { LinkLog::clear(); }
};

// Type and shape are checked before the raw pointer is read as a bool. ASSERT macros could not
// stand here, because they return from the function without a value.
bool flagValue(const OnnxTensor& t) {
  EXPECT_EQ(t->GetTensorTypeAndShapeInfo().GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
  EXPECT_EQ(Ort::shape(t), std::vector<std::int64_t>{1});
  return *static_cast<const bool*>(t->GetTensorRawData());
}

}  // namespace

TEST_F(OrtTest, SessionLogsItsLabelFileAndThreadsAndRunComputesEveryOutput) {
  auto session = Ort::session(fixture("ort/three_outputs.onnx").string(), "three", 2);
  EXPECT_EQ(countLines("I Ort: opened three (three_outputs.onnx, 2 threads)"), 1);
  std::vector<float> a{1.0f, -2.0f, 3.0f};
  OnnxTensor input = Ort::floats(a, {3});
  a.assign(3, 100.0f);  // the tensor holds its own copy
  OnnxValues out = Ort::run(*session, {{"a", input}});
  ASSERT_EQ(out.size(), 3u);
  // The outputs are -a, 2a and a squared, so -2 gives 2, -4 and 4. Had the tensor only pointed at
  // the vector, x would read -100 throughout.
  EXPECT_EQ(Ort::toFloats(out.at("x")), (std::vector<float>{-1.0f, 2.0f, -3.0f}));
  EXPECT_EQ(Ort::toFloats(out.at("y")), (std::vector<float>{2.0f, -4.0f, 6.0f}));
  EXPECT_EQ(Ort::toFloats(out.at("z")), (std::vector<float>{1.0f, 4.0f, 9.0f}));
}

TEST_F(OrtTest, RunWithNamedOutputsReturnsOnlyThoseAndRefusesUnknownNames) {
  auto session = Ort::session(fixture("ort/three_outputs.onnx").string(), "three", 1);
  std::array<float, 3> a{1.0f, -2.0f, 3.0f};
  OnnxValues out = Ort::run(*session, {{"a", Ort::floats(a, {3})}}, {"z"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Ort::toFloats(out.at("z")), (std::vector<float>{1.0f, 4.0f, 9.0f}));
  out = Ort::run(*session, {{"a", Ort::floats(a, {3})}}, {"y", "x"});
  ASSERT_EQ(out.size(), 2u);
  // x was asked for second and still comes back under its own name. Pairing names with the model's
  // output order instead would put y's 2, -4, 6 here.
  EXPECT_EQ(Ort::toFloats(out.at("x")), (std::vector<float>{-1.0f, 2.0f, -3.0f}));
  EXPECT_THROW(Ort::run(*session, {{"a", Ort::floats(a, {3})}}, {"nope"}), ::Ort::Exception);
}

TEST_F(OrtTest, ThreadCountsAreBoundedToOneToSixtyFour) {
  // The low 32 bits of 2^40 are all zero, so narrowing it to int before the bounds are applied
  // would give 0 and then 1 thread instead of 64.
  const std::pair<std::int64_t, int> cases[] = {
      {std::int64_t(1) << 40, 64}, {65, 64}, {64, 64}, {1, 1}, {0, 1}, {-2, 1}, {std::int64_t(-1) << 40, 1}};
  for (auto [asked, used] : cases) {
    // The asked number is part of the label because the log is not cleared between cases; four of
    // them end at 1 thread and would otherwise share one line.
    const std::string label = "asked " + std::to_string(asked);
    Ort::session(fixture("ort/three_outputs.onnx").string(), label, asked);
    EXPECT_EQ(countLines("I Ort: opened " + label + " (three_outputs.onnx, " + std::to_string(used) + " threads)"), 1)
        << asked;
  }
}

TEST_F(OrtTest, MissingModelFailsWithTheRuntimesErrorAndLogsNothing) {
  EXPECT_THROW(Ort::session("/nonexistent/model.onnx", "gone", 1), ::Ort::Exception);
  // The "opened" line may be written only once the runtime has accepted the model.
  EXPECT_TRUE(logLines().empty());
}

// The runtime would wait for a writer on a FIFO; a link to a model still opens.
TEST_F(OrtTest, AModelPathThatIsNoRegularFileIsRefusedAtOnce) {
  TempFolder dir;
  const fs::path fifo = dir.path() / "model.onnx";
  ASSERT_TRUE(makeFifo(fifo));
  // Stays empty when nothing is thrown, so the comparison after the timed call also catches a
  // session that opened.
  std::string error;
  EXPECT_TRUE(endsWithin(std::chrono::seconds(5), fifo, [&] {
    try {
      Ort::session(fifo.string(), "fifo", 1);
    } catch (const DomainError& e) {
      error = e.what();
      EXPECT_EQ(e.code(), DomainError::NOT_A_REGULAR_FILE);
    }
  }));
  EXPECT_EQ(error, fifo.string() + ": not a regular file");

  // The link's target is a regular file, so a check that examined the link itself instead of
  // following it would refuse this model.
  fs::create_symlink(fixture("ort/three_outputs.onnx"), dir.path() / "linked.onnx");
  EXPECT_NE(Ort::session((dir.path() / "linked.onnx").string(), "linked", 1), nullptr);
}

TEST_F(OrtTest, TensorMakersCopyTypeAndShapeAndReadersCopyBack) {
  // 2^40 does not fit in 32 bits and would come back changed if the values were narrowed on the
  // way.
  std::array<std::int64_t, 4> longs{1, -2, std::int64_t(1) << 40, 7};
  OnnxTensor l = Ort::int64s(longs, {2, 2});
  EXPECT_EQ(l->GetTensorTypeAndShapeInfo().GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  EXPECT_EQ(Ort::shape(l), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(Ort::toInt64s(l), std::vector<std::int64_t>(longs.begin(), longs.end()));

  std::array<std::int32_t, 3> ints{5, -6, 7};
  OnnxTensor i = Ort::int32s(ints, {1, 3});
  EXPECT_EQ(i->GetTensorTypeAndShapeInfo().GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
  EXPECT_EQ(Ort::toInt32s(i), std::vector<std::int32_t>(ints.begin(), ints.end()));

  // A zero dimension makes the element count 1 * 8 * 0 * 4 = 0, so having no data is correct here,
  // and the full shape must still survive.
  OnnxTensor empty = Ort::floats({}, {1, 8, 0, 4});
  EXPECT_EQ(Ort::shape(empty), (std::vector<std::int64_t>{1, 8, 0, 4}));
  EXPECT_TRUE(Ort::toFloats(empty).empty());

  // Fewer values than the shape holds is the runtime's own refusal.
  std::array<float, 2> two{1.0f, 2.0f};
  EXPECT_THROW(Ort::floats(two, {3}), ::Ort::Exception);
}

// The readers go by the byte size and not by the declared element type: 10 bytes hold 10 / 4 = 2
// whole floats or 10 / 8 = 1 whole int64, and the remainder is dropped.
TEST_F(OrtTest, ReadersTakeTheByteCountWholeElementsOnly) {
  ::Ort::AllocatorWithDefaultOptions allocator;
  std::array<std::int64_t, 1> shape{10};
  auto bytes = std::make_shared<::Ort::Value>(
      ::Ort::Value::CreateTensor(allocator, shape.data(), 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8));
  float one = 1.0f, two = -2.5f;
  auto* raw = bytes->GetTensorMutableData<std::uint8_t>();
  // Bytes 0 to 7 are filled; the last two lie beyond the second float, so their content does not
  // matter.
  std::memcpy(raw, &one, 4);
  std::memcpy(raw + 4, &two, 4);
  EXPECT_EQ(Ort::toFloats(bytes), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_EQ(Ort::toInt64s(bytes).size(), 1u);
}

TEST_F(OrtTest, ShapeOfAScalarIsEmpty) {
  auto session = Ort::session(fixture("ort/scalar_output.onnx").string(), "scalar", 1);
  std::array<float, 3> a{1.0f, 2.0f, 4.0f};
  OnnxValues out = Ort::run(*session, {{"a", Ort::floats(a, {3})}});
  // A scalar has no dimensions, yet it still holds one element, here the sum 1 + 2 + 4 = 7.
  EXPECT_TRUE(Ort::shape(out.at("s")).empty());
  EXPECT_EQ(Ort::toFloats(out.at("s")), std::vector<float>{7.0f});
}

TEST_F(OrtTest, BoolFlagsAreTheTwoSharedTensors) {
  OnnxTensor t1 = Ort::bools({true}, {1});
  OnnxTensor t2 = Ort::bools({true}, {1});
  OnnxTensor f1 = Ort::bools({false}, {1});
  // Pointers are compared, not values: two separate tensors holding true would pass a value check
  // without being shared.
  EXPECT_EQ(t1.get(), t2.get());
  EXPECT_NE(t1.get(), f1.get());
  EXPECT_TRUE(flagValue(t1));
  EXPECT_FALSE(flagValue(f1));
  // The pair comes with false first; swapping the names would exchange the flags without a compile
  // error.
  auto [falseFlag, trueFlag] = OrtBoolFlags::shared().flags();
  EXPECT_EQ(falseFlag.get(), f1.get());
  EXPECT_EQ(trueFlag.get(), t1.get());
}

TEST_F(OrtTest, BoolsRefusesAnythingButOneFlagOfShapeOne) {
  struct Case {
    std::vector<bool> values;
    std::vector<std::int64_t> shape;
  };
  // In turn: two flags, no flag, one flag with two dimensions, one flag as a scalar. The last two
  // show that a right count does not excuse a wrong shape.
  for (const Case& c : {Case{{true, false}, {2}}, Case{{}, {1}}, Case{{true}, {1, 1}}, Case{{true}, {}}}) {
    try {
      Ort::bools(c.values, c.shape);
      // Without this line a call that accepted the flags would pass unnoticed.
      ADD_FAILURE() << "accepted " << c.values.size() << " values";
    } catch (const DomainError& e) {
      EXPECT_EQ(e.domain(), "Ort");
      EXPECT_EQ(e.code(), 1);
      EXPECT_STREQ(e.what(), "only a [1] bool flag is supported");
    }
  }
}

TEST_F(OrtTest, CastModelIsTheBuiltInEightyFourBytes) {
  const Bytes& model = OrtBoolFlags::castModel();
  // Fatal on purpose, since front() and back() must not be called on an empty container.
  ASSERT_EQ(model.size(), 84u);
  EXPECT_EQ(model.front(), 0x08);
  EXPECT_EQ(model.back(), 0x0d);
}

TEST_F(OrtTest, BoolFlagsGoToThePrivateTemporaryFolderAndAFailedWriteIsRetried) {
  ScopedAppHome home;
  // A temporary folder that cannot be made: its parent is a regular file.
  fs::path blocker = home.path() / "blocker";
  writeText(blocker, "x");
  AppPaths::overrideRoot(blocker);
  // A separate object, because the shared one may already hold its tensors from another test and
  // would then have nothing to write.
  OrtBoolFlags flags;
  try {
    flags.flags();
    ADD_FAILURE() << "the write could not have succeeded";
  } catch (const DomainError& e) {
    EXPECT_EQ(e.domain(), "NllbMT");
    EXPECT_EQ(e.code(), 2);
  }
  EXPECT_EQ(countLinesStarting("I Ort: opened bool-cast"), 0);

  // The same object is asked again: the failed attempt must leave nothing behind that would be
  // mistaken for finished flags.
  AppPaths::overrideRoot(home.path());
  auto [f, t] = flags.flags();
  EXPECT_FALSE(flagValue(f));
  EXPECT_TRUE(flagValue(t));
  fs::path file = AppPaths::temporary() / "ulvo_bool_cast.onnx";
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(AppPaths::temporary().c_str(), &st), 0);
  // The mask keeps the permission bits alone; 0700 gives access to the owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(countLines("I Ort: opened bool-cast (ulvo_bool_cast.onnx, 1 threads)"), 1);

  // Later calls hand out the same two tensors without touching the file system.
  fs::remove(file);
  // With the model file gone and the root blocked again, a new write would fail as it did at the
  // start of the test.
  AppPaths::overrideRoot(blocker);
  auto [f2, t2] = flags.flags();
  EXPECT_EQ(f2.get(), f.get());
  EXPECT_EQ(t2.get(), t.get());
  EXPECT_EQ(countLinesStarting("I Ort: opened bool-cast"), 1);
}

}  // namespace tavro
