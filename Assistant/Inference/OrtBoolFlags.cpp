/*
 * Produces the shared false and true tensors by running a small built-in model. flags writes the
 * model bytes to a temporary file, opens it as a session and calls make for 0 and then 1, keeping
 * the pair behind a mutex. Ort::bools hands these tensors out, so nothing called from flags may
 * use Ort::bools for a flag: the mutex is not recursive.
 */
#include "Assistant/Inference/OrtBoolFlags.h"

#include <array>

#include "Assistant/Inference/DomainError.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/Storage/Files.h"

namespace tavro {

namespace {

OnnxTensor make(std::uint8_t value, OnnxSession& session) {
  ::Ort::AllocatorWithDefaultOptions allocator;
  std::array<std::int64_t, 1> shape{1};
  auto input = std::make_shared<::Ort::Value>(
      ::Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8));
  *input->GetTensorMutableData<std::uint8_t>() = value;
  // The names "flag" and "b" must match the input and output of the model in castModel.
  OnnxValues out = Ort::run(session, {{"flag", input}});
  auto it = out.find("b");
  if (it == out.end()) throw DomainError(OrtBoolFlags::DOMAIN, 2, "bool cast gave no output");
  return it->second;
}

}  // namespace

const Bytes& OrtBoolFlags::castModel() {
  static const Bytes model{0x08, 0x07, 0x12, 0x04, 0x75, 0x6c, 0x76, 0x6f, 0x3a, 0x44, 0x0a, 0x1a, 0x0a, 0x04,
                           0x66, 0x6c, 0x61, 0x67, 0x12, 0x01, 0x62, 0x22, 0x04, 0x43, 0x61, 0x73, 0x74, 0x2a,
                           0x09, 0x0a, 0x02, 0x74, 0x6f, 0x18, 0x09, 0xa0, 0x01, 0x02, 0x12, 0x01, 0x63, 0x5a,
                           0x12, 0x0a, 0x04, 0x66, 0x6c, 0x61, 0x67, 0x12, 0x0a, 0x0a, 0x08, 0x08, 0x02, 0x12,
                           0x04, 0x0a, 0x02, 0x08, 0x01, 0x62, 0x0f, 0x0a, 0x01, 0x62, 0x12, 0x0a, 0x0a, 0x08,
                           0x08, 0x09, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x42, 0x04, 0x0a, 0x00, 0x10, 0x0d};
  return model;
}

OrtBoolFlags& OrtBoolFlags::shared() {
  static OrtBoolFlags* flags = new OrtBoolFlags();  // lives for the process, as its tensors do
  return *flags;
}

std::pair<OnnxTensor, OnnxTensor> OrtBoolFlags::flags() {
  // Held through the file write and both runs, so concurrent first callers wait for one pair.
  std::lock_guard guard(lock_);
  if (flags_) return *flags_;
  auto path = AppPaths::temporary() / FILE_NAME;
  if (!writeFileAtomically(path, castModel(), 0600)) {
    throw DomainError(DOMAIN, 2, "could not write " + path.string());
  }
  OnnxSessionPtr session = Ort::session(path.string(), "bool-cast", 1);
  OnnxTensor falseFlag = make(0, *session);
  OnnxTensor trueFlag = make(1, *session);
  // False comes first; Ort::bools unpacks the pair in this order.
  flags_.emplace(falseFlag, trueFlag);
  castSession_ = session;
  return *flags_;
}

}  // namespace tavro
