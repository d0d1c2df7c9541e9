/*
 * Runs a small model on one thread through ONNX Runtime and compares its output with fixed
 * numbers.
 */
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>

TEST(OnnxRuntimeSmoke, RunsAGeneratedGraph) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::Session session(env, SMOKE_ONNX, options);

  std::array<float, 3> a{1.0f, 2.0f, 3.0f}, b{0.5f, 0.25f, -1.0f};
  std::array<int64_t, 1> shape{3};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensors use the arrays' memory without copying it, so a, b and the values in them must
  // stay alive until Run returns.
  std::array<Ort::Value, 2> inputs{Ort::Value::CreateTensor<float>(mem, a.data(), a.size(), shape.data(), 1),
                                   Ort::Value::CreateTensor<float>(mem, b.data(), b.size(), shape.data(), 1)};
  const char* inNames[] = {"a", "b"};
  const char* outNames[] = {"y"};
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames, inputs.data(), 2, outNames, 1);
  ASSERT_EQ(out.size(), 1u);
  const float* y = out[0].GetTensorData<float>();
  // The expected values equal 2a + b: 2 + 0.5 = 2.5, 4 + 0.25 = 4.25 and 6 - 1 = 5.
  EXPECT_FLOAT_EQ(y[0], 2.5f);
  EXPECT_FLOAT_EQ(y[1], 4.25f);
  EXPECT_FLOAT_EQ(y[2], 5.0f);
  // Only the first four characters are compared, so the patch number is free.
  EXPECT_EQ(std::string(Ort::GetVersionString()).substr(0, 4), "1.29");
}
