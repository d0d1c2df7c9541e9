#pragma once

#include <memory>

// The runtime's types by name only, so the translators' headers do not pull ONNX Runtime into
// every client; Assistant/Inference/Ort.h holds the definitions.
namespace Ort {
struct Value;
}

namespace tavro {

class OnnxSession;
using OnnxTensor = std::shared_ptr<::Ort::Value>;
using OnnxSessionPtr = std::shared_ptr<OnnxSession>;

}  // namespace tavro
