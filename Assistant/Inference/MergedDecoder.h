#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Assistant/Inference/Ort.h"

namespace tavro {

// The input plumbing of a merged encoder-decoder graph (one graph for the first step and the
// cached steps): per layer i the inputs past_key_values.i.{decoder,encoder}.{key,value} and the
// outputs present.i.*. After the first step the decoder half of the cache comes from the previous
// step and the encoder half from the first step, fed back as the runs returned them.
class MergedDecoder final {
 public:
  explicit MergedDecoder(std::int64_t layers);

  // The number of decoder inputs named past_key_values.<i>.decoder.key.
  static std::int64_t countLayers(const std::vector<std::string>& inputNames);

  // The encoder's hidden states: the output named `name`, else the first output the session
  // lists that the run returned; null when the run returned nothing.
  static OnnxTensor hiddenStates(const OnnxValues& outputs, const std::string& name, const OnnxSession& encoder);

  std::int64_t layers() const { return static_cast<std::int64_t>(pastDecoderKey_.size()); }

  // The inputs of one step. `previous` and `first` are the outputs of the previous and of the
  // first step, or null before the first step, when the decoder pasts are `emptyPast` and the
  // encoder pasts `encoderPast`. A missing output fails as "no decoder output named <name>".
  OnnxValues inputs(const OnnxTensor& ids, const OnnxTensor& hidden, const OnnxTensor& cacheFlag,
                    const OnnxValues* previous, const OnnxValues* first, const OnnxTensor& emptyPast,
                    const OnnxTensor& encoderPast) const;

 private:
  std::vector<std::string> pastDecoderKey_, pastDecoderValue_, pastEncoderKey_, pastEncoderValue_;
  std::vector<std::string> presentDecoderKey_, presentDecoderValue_, presentEncoderKey_, presentEncoderValue_;
};

}  // namespace tavro
