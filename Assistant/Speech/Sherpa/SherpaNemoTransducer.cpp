/*
 * Recognises speech with three ONNX models: an encoder, a prediction network (the decoder) and a
 * joiner. The constructor reads and checks the metadata and the symbol table before it opens the
 * sessions, then checks their inputs and the joiner's output. recognize computes features, runs
 * the encoder once over the utterance, and lets a greedy decoder drive two callbacks: join scores
 * an encoder frame against the current prediction, and emit feeds a chosen token back. The
 * prediction and its two state tensors are local to the call, so each utterance starts afresh.
 * After close, recognize throws.
 */
#include "Assistant/Speech/Sherpa/SherpaNemoTransducer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "Assistant/Speech/Sherpa/SherpaDecoders.h"
#include "Assistant/Speech/Sherpa/SherpaOnnx.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"

namespace tavro {

namespace {

constexpr const char* DOMAIN = SherpaNemoTransducer::DOMAIN;
constexpr const char* BLANK = "<blk>";

// The name of a model's input or output by position, or what it would be called when the model
// has too few.
std::string nameAt(const std::vector<std::string>& names, std::size_t i, const char* model) {
  // Positions are counted from one in the fallback text: index 1 of a model with a single output
  // gives "nemo-encoder output 2".
  return i < names.size() ? names[i] : std::string(model) + " output " + std::to_string(i + 1);
}

// Code 7 marks tensors or values that don't have the form recognize needs, as opposed to the codes
// 1 and 6 used while loading.
DomainError malformed(const std::string& what) {
  return DomainError(DOMAIN, 7, what);
}

// A one-element integer tensor: 8 bytes of data are a 64-bit integer, anything else 32-bit ones.
std::int64_t lengthValue(const OnnxTensor& tensor, const std::string& name) {
  if (tensor->GetTensorSizeInBytes() == 8) return Ort::toInt64s(tensor).front();
  std::vector<std::int32_t> values = Ort::toInt32s(tensor);
  if (values.empty()) throw malformed("encoder output " + name + " is empty");
  return values.front();
}

// Called while loading, so that recognize can index the input names without checking them again.
void needInputs(const std::vector<std::string>& names, std::size_t count, const char* model) {
  if (names.size() < count) {
    throw DomainError(DOMAIN, 6,
                      std::string(model) + " takes " + std::to_string(names.size()) + " inputs; " +
                          std::to_string(count) + " are needed");
  }
}

}  // namespace

SherpaNemoTransducer::Meta::Meta(const OnnxMetadata::Dict& props) {
  // Becomes the size including the blank: a metadata value of 1024 ends as 1025, with the blank at
  // id 1024.
  vocabSize = OnnxMetadata::intValue(props, "vocab_size");
  // The blank is not counted in the metadata; it is the last id. (validate keeps this in range.)
  if (vocabSize < std::numeric_limits<std::int64_t>::max()) vocabSize += 1;
  subsamplingFactor = OnnxMetadata::intValue(props, "subsampling_factor");
  auto text = [&](const char* key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  normalizeType = text("normalize_type");
  // "NA" and a missing key both end as an empty string, and features then skips normalisation.
  if (normalizeType == "NA") normalizeType.clear();
  predRnnLayers = OnnxMetadata::intValue(props, "pred_rnn_layers");
  predHidden = OnnxMetadata::intValue(props, "pred_hidden");
  isGigaAm = OnnxMetadata::intValue(props, "is_giga_am", 0) != 0;
  featDim = OnnxMetadata::intValue(props, "feat_dim", -1);
  // The url text decides the model kind. It selects the decoding loop in recognize and relaxes the
  // constructor's check of the joiner width.
  isTdt = text("url").find("tdt") != std::string::npos;
}

// Must run before the values are used: they size the filter bank and the zero state, and vocabSize
// - 1 is taken as the blank id.
void SherpaNemoTransducer::Meta::validate() const {
  auto check = [](const char* key, std::int64_t value, bool ok) {
    if (!ok) throw DomainError(DOMAIN, 6, SherpaOnnx::outOfRange(key, value));
  };
  // Token ids go into the prediction network as 32-bit integers.
  check("vocab_size", vocabSize - 1, vocabSize >= 1 && vocabSize <= std::numeric_limits<std::int32_t>::max());
  // There is no lower bound because zero or less means "not given", and fbankOptions then keeps
  // its default number of bins.
  check("feat_dim", featDim, featDim <= MAX_FEAT_DIM);
  // The bounds on layers and hidden size also limit the zero state that recognize allocates from
  // their product.
  check("pred_rnn_layers", predRnnLayers, predRnnLayers >= 1 && predRnnLayers <= MAX_PRED_LAYERS);
  check("pred_hidden", predHidden, predHidden >= 1 && predHidden <= MAX_PRED_HIDDEN);
}

// Ties the symbol table to the model. The greedy decoders take vocab - 1 as the blank, so a table
// with <blk> anywhere else would have a real token treated as blank. For a vocabSize of 1025,
// <blk> must be id 1024 and the table must hold 1025 symbols.
void SherpaNemoTransducer::checkTokens(const SherpaSymbolTable& sym, const Meta& meta) {
  std::optional<std::int64_t> blank = sym.id(BLANK);
  if (!blank) throw DomainError(DOMAIN, 1, "tokens.txt does not include the blank token <blk>");
  if (*blank != meta.vocabSize - 1) throw DomainError(DOMAIN, 1, "<blk> is not the last token");
  if (sym.numSymbols() != meta.vocabSize) {
    throw DomainError(DOMAIN, 1,
                      "tokens.txt has " + std::to_string(sym.numSymbols()) + " != " + std::to_string(meta.vocabSize));
  }
  if (sym.isByteBpe()) throw DomainError(DOMAIN, 1, "byte-level BPE tokens are not supported");
}

SherpaFbank::Options SherpaNemoTransducer::fbankOptions(const Meta& meta) {
  SherpaFbank::Options o;
  if (meta.featDim > 0) o.numBins = meta.featDim;
  o.lowFreq = 0.0f;
  o.removeDcOffset = false;
  if (meta.isGigaAm) {
    // A positive limit is taken as it stands. The other branch keeps the default of -400, which
    // counts down from Nyquist: 8000 - 400 = 7600 Hz at 16 kHz.
    o.highFreq = 8000.0f;
    o.windowType = "hann";
    // Set after the feat_dim step on purpose of order: these models get 64 bins whatever the
    // metadata says.
    o.numBins = 64;
  } else {
    o.isLibrosa = true;
  }
  return o;
}

SherpaFeatures::Matrix SherpaNemoTransducer::features(std::span<const float> samples, const Meta& meta,
                                                      const SherpaFbank& fbank) {
  SherpaFeatures::Matrix out;
  out.x = fbank.compute(samples);
  // The row count is recovered from the flat array; samples too few for a frame give 0, which
  // recognize checks for.
  out.frames = fbank.dim() > 0 ? static_cast<std::int64_t>(out.x.size()) / fbank.dim() : 0;
  // Uses this utterance's own mean and deviation, so the result depends on the whole recording and
  // can't be computed piecewise.
  if (meta.normalizeType == "per_feature") SherpaFeatures::nemoNormalizePerFeature(out.x, out.frames, fbank.dim());
  return out;
}

SherpaNemoTransducer::SherpaNemoTransducer(const std::filesystem::path& encoder, const std::filesystem::path& decoder,
                                           const std::filesystem::path& joiner, const std::filesystem::path& tokens,
                                           std::int64_t threads) {
  // Metadata and tokens are checked first, so a mismatched model is refused before the sessions
  // are created.
  meta_ = Meta(OnnxMetadata::read(encoder));
  meta_.validate();
  sym_ = std::make_shared<const SherpaSymbolTable>(SherpaSymbolTable::fromFile(tokens));
  checkTokens(*sym_, meta_);
  encoder_ = Ort::session(encoder.string(), "nemo-encoder", threads);
  decoder_ = Ort::session(decoder.string(), "nemo-decoder", threads);
  joiner_ = Ort::session(joiner.string(), "nemo-joiner", threads);
  encIn_ = encoder_->inputNames();
  encOut_ = encoder_->outputNames();
  decIn_ = decoder_->inputNames();
  decOut_ = decoder_->outputNames();
  joinIn_ = joiner_->inputNames();
  joinOut_ = joiner_->outputNames();
  // Needs validated metadata, since feat_dim sets the number of filters.
  fbank_ = SherpaFbank(fbankOptions(meta_));
  // These counts match the highest indexes recognize uses: encIn_[1], decIn_[3] and joinIn_[1].
  needInputs(encIn_, 2, "nemo-encoder");
  needInputs(decIn_, 4, "nemo-decoder");
  needInputs(joinIn_, 2, "nemo-joiner");
  if (joinOut_.empty()) throw DomainError(DOMAIN, 6, "nemo-joiner gives no output");
  // A token-and-duration joiner gives the duration logits after the vocabulary's.
  if (auto width = SherpaOnnx::declaredWidth(*joiner_, 0);
      width && (meta_.isTdt ? *width < meta_.vocabSize : *width != meta_.vocabSize)) {
    // With a vocabSize of 1025, a plain transducer must declare exactly 1025 values, while a
    // token-and-duration joiner may declare more, such as 1030. If no width is declared, nothing
    // is checked here, and join still tests the length of each row.
    throw DomainError(DOMAIN, 6, SherpaOnnx::widthMismatch(*width, meta_.vocabSize));
  }
}

SherpaNemoTransducer::~SherpaNemoTransducer() = default;

std::string SherpaNemoTransducer::recognize(std::span<const float> samples) {
  if (!encoder_ || !decoder_ || !joiner_) throw DomainError(DOMAIN, 3, "nemo transducer is closed");
  SherpaFeatures::Matrix feats = features(samples, meta_, fbank_);
  // No frames means no text, and none of the models is run.
  if (feats.frames == 0) return {};

  const std::int64_t bins = fbank_.dim();
  const std::array<std::int64_t, 1> frameCount{feats.frames};
  // The features are frame by frame, but the encoder input is laid out as batch, bins, frames,
  // hence the transpose.
  OnnxValues encoded = Ort::run(
      *encoder_,
      {
          {encIn_[0], Ort::floats(SherpaFeatures::transpose(feats.x, feats.frames, bins), {1, bins, feats.frames})},
          {encIn_[1], Ort::int64s(frameCount, {1})},
      });
  const std::string framesName = nameAt(encOut_, 0, "nemo-encoder"), lengthName = nameAt(encOut_, 1, "nemo-encoder");
  OnnxTensor framesOut = SherpaOnnx::output(encoded, framesName, DOMAIN, 7);
  OnnxTensor lengthOut = SherpaOnnx::output(encoded, lengthName, DOMAIN, 7);
  const std::vector<std::int64_t> shape = Ort::shape(framesOut);
  if (shape.size() < 3) {
    throw malformed("encoder output " + framesName + " has " + std::to_string(shape.size()) +
                    " dimensions; 3 are needed");
  }
  const std::int64_t width = shape[1], count = shape[2];
  const std::vector<float> byDim = Ort::toFloats(framesOut);
  // Dividing the array size by width avoids the overflow that width * count could cause; the width
  // > 0 test guards that division.
  if (width < 0 || count < 0 || (width > 0 && count > static_cast<std::int64_t>(byDim.size()) / width)) {
    throw malformed("encoder output " + framesName + " holds fewer values than its shape");
  }
  // Frame-major, so that each joiner call copies one contiguous frame.
  const std::vector<float> byFrame = SherpaFeatures::transpose(byDim, width, count);
  // The reported length may be below count, and the frames after it are then not decoded. The
  // upper limit keeps join inside byFrame.
  const std::int64_t numFrames = std::clamp<std::int64_t>(lengthValue(lengthOut, lengthName), 0, count);

  const std::int64_t blank = meta_.vocabSize - 1;
  const std::vector<float> zeros(static_cast<std::size_t>(meta_.predRnnLayers * meta_.predHidden), 0.0f);
  OnnxTensor state1 = Ort::floats(zeros, {meta_.predRnnLayers, 1, meta_.predHidden});
  OnnxTensor state2 = Ort::floats(zeros, {meta_.predRnnLayers, 1, meta_.predHidden});
  OnnxTensor prediction;
  const std::array<std::int32_t, 1> one{1};
  const OnnxTensor tokenCount = Ort::int32s(one, {1});
  // Runs the prediction network for one token and replaces the prediction and both states, so the
  // order of calls matters: each run continues from the one before.
  auto emit = [&](std::int64_t token) {
    // Tested before the cast below, which would otherwise change the id silently.
    if (token < std::numeric_limits<std::int32_t>::min() || token > std::numeric_limits<std::int32_t>::max()) {
      throw malformed("token id " + std::to_string(token) + " does not fit the decoder input " + decIn_[0]);
    }
    const std::array<std::int32_t, 1> y{static_cast<std::int32_t>(token)};
    OnnxValues out = Ort::run(*decoder_, {
                                             {decIn_[0], Ort::int32s(y, {1, 1})},
                                             {decIn_[1], tokenCount},
                                             {decIn_[2], state1},
                                             {decIn_[3], state2},
                                         });
    prediction = SherpaOnnx::output(out, nameAt(decOut_, 0, "nemo-decoder"), DOMAIN, 4);
    // The states are outputs 2 and 3; output 1 isn't used. Both go back in as inputs 2 and 3 on
    // the next call.
    state1 = SherpaOnnx::output(out, nameAt(decOut_, 2, "nemo-decoder"), DOMAIN, 4);
    state2 = SherpaOnnx::output(out, nameAt(decOut_, 3, "nemo-decoder"), DOMAIN, 4);
  };
  // Reads the prediction without changing it, so after a blank the next frame is scored against
  // the same prediction.
  auto join = [&](std::int64_t t) {
    std::span<const float> frame(byFrame.data() + t * width, static_cast<std::size_t>(width));
    OnnxValues out =
        Ort::run(*joiner_, {{joinIn_[0], Ort::floats(frame, {1, width, 1})}, {joinIn_[1], prediction}}, {joinOut_[0]});
    std::vector<float> row = Ort::toFloats(SherpaOnnx::output(out, joinOut_[0], DOMAIN, 5));
    // A short row would let argmax choose among only part of the vocabulary. Extra values are
    // accepted, since duration logits follow the token logits.
    if (static_cast<std::int64_t>(row.size()) < meta_.vocabSize) {
      throw malformed("joiner output " + joinOut_[0] + " has " + std::to_string(row.size()) +
                      " values, fewer than vocab_size " + std::to_string(meta_.vocabSize));
    }
    return row;
  };
  // Has to come before decoding because join passes prediction to the joiner, and nothing else has
  // set it yet. This blank isn't added to the result.
  emit(blank);  // primes the prediction network
  SherpaDecoders::Result result = meta_.isTdt ? SherpaDecoders::tdtGreedy(numFrames, meta_.vocabSize, join, emit)
                                              : SherpaDecoders::rnntGreedy(numFrames, meta_.vocabSize, join, emit);
  return SherpaDecoders::transducerText(result, *sym_);
}

// Drops this object's hold on the three sessions; a later recognize throws with code 3.
void SherpaNemoTransducer::close() {
  encoder_.reset();
  decoder_.reset();
  joiner_.reset();
}

}  // namespace tavro
