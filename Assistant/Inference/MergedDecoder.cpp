/*
 * Maps the cache outputs of one decoder run to the cache inputs of the next, purely by name. The
 * constructor builds eight parallel name lists with one entry per layer, and inputs walks them by
 * index to fill the map for a run. The maps hold shared tensor pointers, so no tensor data is
 * copied here. The object keeps nothing between steps: the caller holds the first and the previous
 * outputs and passes them in.
 */
#include "Assistant/Inference/MergedDecoder.h"

#include "Assistant/Inference/DomainError.h"

namespace tavro {

namespace {

// A cache entry the last run did not give: the error of the recognisers, whose decoders this
// cache was made for ("UlvoAsr", code 1).
OnnxTensor out(const OnnxValues& outputs, const std::string& name) {
  auto it = outputs.find(name);
  if (it == outputs.end() || !it->second) throw DomainError("UlvoAsr", 1, "no decoder output named " + name);
  return it->second;
}

}  // namespace

MergedDecoder::MergedDecoder(std::int64_t layers) {
  for (std::int64_t i = 0; i < layers; ++i) {
    std::string past = "past_key_values." + std::to_string(i) + ".";
    std::string present = "present." + std::to_string(i) + ".";
    pastDecoderKey_.push_back(past + "decoder.key");
    pastDecoderValue_.push_back(past + "decoder.value");
    pastEncoderKey_.push_back(past + "encoder.key");
    pastEncoderValue_.push_back(past + "encoder.value");
    presentDecoderKey_.push_back(present + "decoder.key");
    presentDecoderValue_.push_back(present + "decoder.value");
    presentEncoderKey_.push_back(present + "encoder.key");
    presentEncoderValue_.push_back(present + "encoder.value");
  }
}

// Matching the decoder key alone counts each layer once. The constructor numbers layers from 0
// upwards, so the count suits only a model whose layer numbers have no gaps.
std::int64_t MergedDecoder::countLayers(const std::vector<std::string>& inputNames) {
  std::int64_t n = 0;
  for (const auto& name : inputNames) {
    if (name.starts_with("past_key_values.") && name.ends_with(".decoder.key")) ++n;
  }
  return n;
}

OnnxTensor MergedDecoder::hiddenStates(const OnnxValues& outputs, const std::string& name, const OnnxSession& encoder) {
  if (auto it = outputs.find(name); it != outputs.end()) return it->second;
  for (const auto& listed : encoder.outputNames()) {
    if (auto it = outputs.find(listed); it != outputs.end()) return it->second;
  }
  // The map is unordered, so with several outputs left this pick is arbitrary; it is definite only
  // when there is one.
  return outputs.empty() ? nullptr : outputs.begin()->second;
}

OnnxValues MergedDecoder::inputs(const OnnxTensor& ids, const OnnxTensor& hidden, const OnnxTensor& cacheFlag,
                                 const OnnxValues* previous, const OnnxValues* first, const OnnxTensor& emptyPast,
                                 const OnnxTensor& encoderPast) const {
  OnnxValues in;
  in.reserve(4 * pastDecoderKey_.size() + 4);
  in.emplace("input_ids", ids);
  in.emplace("encoder_hidden_states", hidden);
  in.emplace("use_cache_branch", cacheFlag);
  for (std::size_t i = 0; i < pastDecoderKey_.size(); ++i) {
    // A cached step needs both pointers; if either is null, the step is built as a first one.
    if (previous && first) {
      in.emplace(pastDecoderKey_[i], out(*previous, presentDecoderKey_[i]));
      in.emplace(pastDecoderValue_[i], out(*previous, presentDecoderValue_[i]));
      in.emplace(pastEncoderKey_[i], out(*first, presentEncoderKey_[i]));
      in.emplace(pastEncoderValue_[i], out(*first, presentEncoderValue_[i]));
    } else {
      in.emplace(pastDecoderKey_[i], emptyPast);
      in.emplace(pastDecoderValue_[i], emptyPast);
      in.emplace(pastEncoderKey_[i], encoderPast);
      in.emplace(pastEncoderValue_[i], encoderPast);
    }
  }
  return in;
}

}  // namespace tavro
