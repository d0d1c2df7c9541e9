#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro {

// A tensor of the runtime. Shared, because decoders feed a step's outputs back as the next
// step's inputs without copying, and the two boolean flags are shared by every caller.
using OnnxTensor = std::shared_ptr<::Ort::Value>;
// Named tensors: the inputs of a run, or its outputs.
using OnnxValues = std::unordered_map<std::string, OnnxTensor>;

// An open model: the runtime's session with its input and output names, read once at opening.
class OnnxSession final {
 public:
  OnnxSession(::Ort::Session session, std::vector<std::string> inputNames, std::vector<std::string> outputNames)
      : session_(std::move(session)), inputNames_(std::move(inputNames)), outputNames_(std::move(outputNames)) {}

  ::Ort::Session& raw() { return session_; }
  const std::vector<std::string>& inputNames() const { return inputNames_; }
  const std::vector<std::string>& outputNames() const { return outputNames_; }

 private:
  ::Ort::Session session_;
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;
};

using OnnxSessionPtr = std::shared_ptr<OnnxSession>;

// The app's one wrapper over ONNX Runtime: one process-wide environment, sessions with a fixed
// optimisation policy on the CPU, tensors copied from arrays and back, runs that compute every
// output or only the ones asked for. Runtime failures are the runtime's own exceptions, passed on
// unchanged.
class Ort final {
 public:
  static constexpr const char* TAG = "Ort";
  static constexpr int defaultThreads = 3;
  // Thread counts may come from tuning files; every session gets 1 to this many.
  static constexpr std::int64_t MAX_THREADS = 64;

  static ::Ort::Env& env();

  // Opens a model file with `threads` intra-op threads and full graph optimisation.
  static OnnxSessionPtr session(const std::string& path, const std::string& label,
                                std::int64_t threads = defaultThreads);

  // Tensors over a copy of the values; the caller may reuse its array at once.
  static OnnxTensor floats(std::span<const float> values, const std::vector<std::int64_t>& shape);
  static OnnxTensor int64s(std::span<const std::int64_t> values, const std::vector<std::int64_t>& shape);
  static OnnxTensor int32s(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape);
  // Only the shared one-element flags of shape [1] exist as boolean tensors.
  static OnnxTensor bools(const std::vector<bool>& values, const std::vector<std::int64_t>& shape);

  static std::vector<std::int64_t> shape(const OnnxTensor& tensor);
  // The tensor's bytes read as the given type; the element type is not checked.
  static std::vector<float> toFloats(const OnnxTensor& tensor);
  static std::vector<std::int64_t> toInt64s(const OnnxTensor& tensor);
  static std::vector<std::int32_t> toInt32s(const OnnxTensor& tensor);

  // Runs the session with the named inputs, computing every output.
  static OnnxValues run(OnnxSession& session, const OnnxValues& inputs);
  // Runs the session computing only the named outputs; the runtime may then skip the work that
  // only other outputs need. A name the model does not have is the runtime's own failure.
  static OnnxValues run(OnnxSession& session, const OnnxValues& inputs, const std::vector<std::string>& outputNames);
};

}  // namespace tavro
