#pragma once

// Runtime helpers shared by the SenseVoice and NeMo transducer recognisers' sources; not part of
// any public header, so that their clients do not pull in ONNX Runtime.

#include <cstdint>
#include <optional>
#include <string>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Ort.h"

namespace tavro::SherpaOnnx {

// The last dimension that the model declares for an output, when it is a fixed size.
inline std::optional<std::int64_t> declaredWidth(OnnxSession& session, std::size_t output) {
  try {
    std::vector<std::int64_t> shape = session.raw().GetOutputTypeInfo(output).GetTensorTypeAndShapeInfo().GetShape();
    if (!shape.empty() && shape.back() > 0) return shape.back();
  } catch (const ::Ort::Exception&) {
    // Not a tensor, or no type information: nothing declared.
  }
  return std::nullopt;
}

inline std::string widthMismatch(std::int64_t width, std::int64_t vocab) {
  return "output width " + std::to_string(width) + " != vocab_size " + std::to_string(vocab);
}

inline std::string outOfRange(const std::string& key, std::int64_t value) {
  return "metadata '" + key + "' out of range: " + std::to_string(value);
}

// The tensor a run gave under `name`, or the engine's missing-output error.
inline OnnxTensor output(const OnnxValues& outputs, const std::string& name, const char* domain, int code) {
  auto it = outputs.find(name);
  if (it == outputs.end() || !it->second) throw DomainError(domain, code, "model gave no output " + name);
  return it->second;
}

}  // namespace tavro::SherpaOnnx
