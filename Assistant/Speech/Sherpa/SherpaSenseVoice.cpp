/*
 * Turns one utterance into text and a language tag with a single model run. The features step
 * makes filter-bank frames, stacks and normalises them; recognize then sends them with a frame
 * count, a language id and a text-normalisation id, and decode reads the tokens from the logits.
 * The constructor validates the metadata before the session is opened, and later code relies on
 * those bounds without checking them again. The language and normalisation settings are read
 * afresh on each call, so a change takes effect at the next utterance.
 */
#include "Assistant/Speech/Sherpa/SherpaSenseVoice.h"

#include <array>
#include <limits>

#include "Assistant/Speech/Sherpa/SherpaDecoders.h"
#include "Assistant/Speech/Sherpa/SherpaOnnx.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"

namespace tavro {

namespace {

// Each code is also a metadata key suffix: "en" is read from "lang_en" and stored under "en". A
// model must carry all of these keys to open.
constexpr const char* LANGUAGES[] = {"auto", "zh", "en", "ja", "ko", "yue"};

// The ids reach the model as int32 tensors, so a wider value would be cut by the casts in
// recognize.
bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

SherpaSenseVoice::Meta::Meta(const OnnxMetadata::Dict& props) {
  vocabSize = OnnxMetadata::intValue(props, "vocab_size");
  blankId = OnnxMetadata::intValue(props, "blank_id", 0);
  windowSize = OnnxMetadata::intValue(props, "lfr_window_size");
  windowShift = OnnxMetadata::intValue(props, "lfr_window_shift");
  normalizeSamples = OnnxMetadata::intValue(props, "normalize_samples");
  auto comment = props.find("comment");
  // Tested before the normalisation and language keys are read, so a Nano model without them gets
  // this error and not a missing-key one. The match is case-sensitive and may fall anywhere in the
  // comment.
  if (comment != props.end() && comment->second.find("Nano") != std::string::npos) {
    throw DomainError(DOMAIN, 2, "FunASR Nano SenseVoice is not supported");
  }
  withItn = OnnxMetadata::intValue(props, "with_itn");
  withoutItn = OnnxMetadata::intValue(props, "without_itn");
  for (const char* code : LANGUAGES) lang2id[code] = OnnxMetadata::intValue(props, std::string("lang_") + code);
  negMean = OnnxMetadata::floats(props, "neg_mean");
  invStddev = OnnxMetadata::floats(props, "inv_stddev");
}

void SherpaSenseVoice::Meta::validate() const {
  auto check = [](const std::string& key, std::int64_t value, bool ok) {
    if (!ok) throw DomainError(DOMAIN, 4, SherpaOnnx::outOfRange(key, value));
  };
  check("lfr_window_size", windowSize, windowSize >= 1 && windowSize <= MAX_LFR);
  check("lfr_window_shift", windowShift, windowShift >= 1 && windowShift <= MAX_LFR);
  check("vocab_size", vocabSize, vocabSize >= 1 && vocabSize <= MAX_VOCAB);
  check("with_itn", withItn, fitsInt32(withItn));
  check("without_itn", withoutItn, fitsInt32(withoutItn));
  for (const auto& [code, id] : lang2id) check("lang_" + code, id, fitsInt32(id));
}

SherpaSenseVoice::SherpaSenseVoice(const std::filesystem::path& model, const std::filesystem::path& tokens,
                                   std::int64_t threads) {
  // Reading and validating the metadata first makes a bad model fail before its session is built.
  meta_ = Meta(OnnxMetadata::read(model));
  meta_.validate();
  sym_ = std::make_shared<const SherpaSymbolTable>(SherpaSymbolTable::fromFile(tokens));
  session_ = Ort::session(model.string(), "sense-voice", threads);
  inputNames_ = session_->inputNames();
  outputNames_ = session_->outputNames();
  fbank_ = SherpaFbank(fbankOptions());
  // recognize indexes the first four input names and the first output name without a check, so the
  // counts must hold from here on.
  if (inputNames_.size() < 4 || outputNames_.empty()) {
    throw DomainError(DOMAIN, 4,
                      "model takes " + std::to_string(inputNames_.size()) + " inputs and gives " +
                          std::to_string(outputNames_.size()) + " outputs; 4 and 1 are needed");
  }
  // A model that declares no fixed width passes here; recognize compares the real width after
  // every run.
  if (auto width = SherpaOnnx::declaredWidth(*session_, 0); width && *width != meta_.vocabSize) {
    throw DomainError(DOMAIN, 4, SherpaOnnx::widthMismatch(*width, meta_.vocabSize));
  }
}

SherpaSenseVoice::~SherpaSenseVoice() = default;

SherpaFbank::Options SherpaSenseVoice::fbankOptions() {
  SherpaFbank::Options o;
  // Must stay equal to featureDim, because recognize sizes the input tensor as windowSize *
  // featureDim.
  o.numBins = featureDim;
  o.windowType = "hamming";
  o.lowFreq = 20.0f;
  o.highFreq = 0.0f;
  o.snipEdges = true;
  o.removeDcOffset = true;
  return o;
}

SherpaFeatures::Matrix SherpaSenseVoice::features(std::span<const float> samples, const Meta& meta,
                                                  const SherpaFbank& fbank) {
  std::vector<float> feats;
  // Zero means the model wants samples on the 16-bit scale, so 0.5 becomes 16384. The caller's
  // samples are read-only, hence the scaled copy.
  if (meta.normalizeSamples == 0) {
    std::vector<float> scaled(samples.begin(), samples.end());
    for (float& v : scaled) v *= 32768.0f;
    feats = fbank.compute(scaled);
  } else {
    feats = fbank.compute(samples);
  }
  if (feats.empty()) return {};
  SherpaFeatures::Matrix out;
  out.x = SherpaFeatures::applyLfr(feats, fbank.dim(), meta.windowSize, meta.windowShift);
  SherpaFeatures::applyCmvn(out.x, meta.negMean, meta.invStddev);
  // One stacked row holds dim * windowSize values: with 80 bins and a window of 7 that is 560, so
  // 5600 values make 10 frames.
  const std::int64_t width = fbank.dim() * meta.windowSize;
  out.frames = width > 0 ? static_cast<std::int64_t>(out.x.size()) / width : 0;
  return out;
}

// The frame count covers the audio alone: 10 frames are decoded as 14 positions of vocabSize
// logits.
SherpaSenseVoice::Recognition SherpaSenseVoice::decode(std::span<const float> logits, std::int64_t frames,
                                                       const Meta& meta, const SherpaSymbolTable& sym) {
  // The model's output has four tag positions before the frames.
  SherpaDecoders::Result result = SherpaDecoders::ctcGreedy(logits, frames + 4, meta.vocabSize, meta.blankId);
  SherpaDecoders::SenseVoiceText text = SherpaDecoders::senseVoiceText(result, sym);
  return {std::move(text.text), std::move(text.lang)};
}

SherpaSenseVoice::Recognition SherpaSenseVoice::recognize(std::span<const float> samples) {
  if (!session_) throw DomainError(DOMAIN, 3, "sense voice recogniser is closed");
  SherpaFeatures::Matrix feats = features(samples, meta_, fbank_);
  if (feats.frames == 0) return {};
  // Keeps the narrowing cast below exact and leaves room for the four tag positions within 32
  // bits.
  if (feats.frames > std::numeric_limits<std::int32_t>::max() - 4) {
    throw DomainError(DOMAIN, 5, "utterance of " + std::to_string(feats.frames) + " frames is too long");
  }
  auto lang = meta_.lang2id.find(language_);
  const std::array<std::int32_t, 1> frames{static_cast<std::int32_t>(feats.frames)};
  const std::array<std::int32_t, 1> langId{lang == meta_.lang2id.end() ? 0 : static_cast<std::int32_t>(lang->second)};
  const std::array<std::int32_t, 1> itn{static_cast<std::int32_t>(useItn_ ? meta_.withItn : meta_.withoutItn)};
  // Inputs are bound by position, not by name: features, frame count, language, normalisation. A
  // model with another order would get the wrong tensors.
  OnnxValues inputs{
      {inputNames_[0], Ort::floats(feats.x, {1, feats.frames, meta_.windowSize * featureDim})},
      {inputNames_[1], Ort::int32s(frames, {1})},
      {inputNames_[2], Ort::int32s(langId, {1})},
      {inputNames_[3], Ort::int32s(itn, {1})},
  };
  OnnxValues result = Ort::run(*session_, inputs, {outputNames_[0]});
  OnnxTensor logits = SherpaOnnx::output(result, outputNames_[0], DOMAIN, 5);
  std::vector<std::int64_t> shape = Ort::shape(logits);
  // A result without dimensions counts as width 0, which never matches because validate demands a
  // vocabulary of at least 1.
  const std::int64_t width = shape.empty() ? 0 : shape.back();
  // Checked before decode, which splits the flat logits by vocabSize and would read misaligned
  // rows at any other width.
  if (width != meta_.vocabSize) throw DomainError(DOMAIN, 5, SherpaOnnx::widthMismatch(width, meta_.vocabSize));
  return decode(Ort::toFloats(logits), feats.frames, meta_, *sym_);
}

// Drops only the session, so meta() and the settings still answer afterwards, and a second call
// does nothing.
void SherpaSenseVoice::close() {
  session_.reset();
}

}  // namespace tavro
