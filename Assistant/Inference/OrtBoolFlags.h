#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "Assistant/Inference/Ort.h"
#include "Base/Bytes.h"

namespace tavro {

// The two boolean tensors (false, true) of shape [1] that merged decoders take as their
// cache-branch flag. They are never built from a buffer: a built-in one-node model casts a uint8
// to bool, once per process, and every caller shares the results. The translators expose the
// same pair as their own.
class OrtBoolFlags final {
 public:
  static constexpr const char* FILE_NAME = "ulvo_bool_cast.onnx";
  // Failures carry the translator's domain, which owns this operation for the rest of the app.
  static constexpr const char* DOMAIN = "NllbMT";

  // The serialised cast model (84 bytes).
  static const Bytes& castModel();

  // The process-wide pair.
  static OrtBoolFlags& shared();

  // The pair, made on the first successful call and the same two tensors ever after. The model
  // is written into the app's private temporary folder, never the shared /tmp where another user
  // could put a model of their own in its place. A failure is thrown and nothing is kept, so the
  // next call tries again.
  std::pair<OnnxTensor, OnnxTensor> flags();

 private:
  std::mutex lock_;
  std::optional<std::pair<OnnxTensor, OnnxTensor>> flags_;
  OnnxSessionPtr castSession_;
};

}  // namespace tavro
