/*
 * Runs the SenseVoice recogniser on fixture models and follows it from opening to text. The
 * metadata read at opening supplies the settings that features() and decode() depend on, so the
 * tests begin there. They then vary the language and normalisation inputs, compare features with a
 * stored reference and decode hand-made logits without a model. The closing tests separate
 * failures found at opening from those that only a run reveals, telling them apart by error
 * domain, code and message. Each test opens its own recogniser or builds its own metadata, so no
 * state passes between them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Assistant/Inference/OnnxMetadata.h"
#include "Assistant/Speech/Sherpa/SherpaSenseVoice.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"
#include "SherpaFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

const char* DOMAIN = SherpaSenseVoice::DOMAIN;

// The token file is the same whichever model is named, so cases differ only in the model.
SherpaSenseVoice open(const std::string& model = "sense_voice.onnx") {
  return SherpaSenseVoice(sherpa("models/" + model), sherpa("models/sense_voice_tokens.txt"), 1);
}

// Read afresh on each call, so a case can erase or overwrite entries without affecting the next
// one.
OnnxMetadata::Dict fixtureProps() {
  return OnnxMetadata::read(sherpa("models/sense_voice.onnx"));
}

}  // namespace

TEST(SherpaSenseVoiceTest, ReadsItsSettingsFromTheModel) {
  SherpaSenseVoice sv = open();
  const auto& meta = sv.meta();
  EXPECT_EQ(meta.vocabSize, 24);
  EXPECT_EQ(meta.blankId, 0);
  EXPECT_EQ(meta.windowSize, 7);
  EXPECT_EQ(meta.windowShift, 6);
  EXPECT_EQ(meta.normalizeSamples, 0);
  EXPECT_EQ(meta.withItn, 14);
  EXPECT_EQ(meta.withoutItn, 15);
  EXPECT_EQ(meta.lang2id, (std::map<std::string, std::int64_t>{
                              {"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}}));
  // 560 is 7 stacked frames of 80 bins: one mean and one deviation for each value of a stacked
  // row.
  EXPECT_EQ(meta.negMean.size(), 560u);
  EXPECT_EQ(meta.invStddev.size(), 560u);
  EXPECT_EQ(sv.language(), "auto");
  EXPECT_TRUE(sv.useItn());

  const SherpaFbank::Options o = SherpaSenseVoice::fbankOptions();
  EXPECT_EQ(o.windowType, "hamming");
  EXPECT_EQ(o.numBins, 80);
  EXPECT_EQ(o.lowFreq, 20.0f);
  EXPECT_EQ(o.highFreq, 0.0f);
  EXPECT_TRUE(o.snipEdges);
  EXPECT_TRUE(o.removeDcOffset);
  EXPECT_EQ(o.preemphCoeff, 0.97f);
  EXPECT_FALSE(o.isLibrosa);

  // A model without "blank_id" decodes with blank 0; one without a comment is accepted.
  OnnxMetadata::Dict props = fixtureProps();
  props.erase("blank_id");
  EXPECT_EQ(SherpaSenseVoice::Meta(props).blankId, 0);
  // Text that is not a number falls back to 0 just as an absent key does. Required keys get no
  // such default: their absence throws in the constructor.
  props["blank_id"] = "two";
  EXPECT_EQ(SherpaSenseVoice::Meta(props).blankId, 0);
  EXPECT_NO_THROW(open("sense_voice_no_comment.onnx"));
}

TEST(SherpaSenseVoiceTest, TheLanguageAndNormalisationInputsChooseTheOutput) {
  SherpaSenseVoice sv = open();
  struct Case {
    std::string language;
    bool itn;
    std::string text, lang;
  };
  const Case cases[] = {
      {"auto", true, " hello world, it's 5 o'clock", "<|en|>"},
      {"auto", false, " hello world, it's five o'clock", "<|en|>"},
      {"zh", true, " \xE4\xBD\xA0\xE5\xA5\xBD.", "<|zh|>"},
      {"yue", false, " \xE4\xBD\xA0\xE5\xA5\xBD", "<|yue|>"},
      {"ko", true, " hello world, it's 5 o'clock", "<|ko|>"},
      {"xx", true, " hello world, it's 5 o'clock", "<|en|>"},  // not a key: id 0, "auto"
  };
  // One recogniser serves all the cases, so both setters must take effect on the next recognize()
  // without reopening, and nothing may linger from the case before.
  for (const Case& c : cases) {
    sv.setLanguage(c.language);
    sv.setUseItn(c.itn);
    SherpaSenseVoice::Recognition r = sv.recognize(speech());
    EXPECT_EQ(r.text, c.text) << c.language << " " << c.itn;
    EXPECT_EQ(r.lang, c.lang) << c.language << " " << c.itn;
  }
}

TEST(SherpaSenseVoiceTest, FeaturesAreScaledStackedAndNormalised) {
  SherpaSenseVoice sv = open();
  SherpaFbank fbank(SherpaSenseVoice::fbankOptions());
  SherpaFeatures::Matrix x = SherpaSenseVoice::features(speech(), sv.meta(), fbank);
  // Fifty is 298 / 6 rounded up; windows lying wholly inside the 298 frames would number only (298
  // - 7) / 6 + 1 = 49.
  EXPECT_EQ(x.frames, 50);  // 298 filter-bank frames stacked 7 at a time every 6
  const std::vector<float> ref = readF32(sherpa("ref/sense_voice_features.f32"));
  ASSERT_EQ(x.x.size(), ref.size());
  EXPECT_LE(maxDifference(x.x, ref), 2e-3f);

  // A model that takes its samples as they are: every filter energy 32768^2 times smaller.
  SherpaSenseVoice::Meta unscaled = sv.meta();
  unscaled.normalizeSamples = 1;
  const std::vector<float> loud = readF32(sherpa("ref/loud.f32"));
  SherpaFeatures::Matrix a = SherpaSenseVoice::features(loud, sv.meta(), fbank);
  SherpaFeatures::Matrix b = SherpaSenseVoice::features(loud, unscaled, fbank);
  ASSERT_EQ(a.x.size(), b.x.size());
  int shifted = 0;
  // The means cancel in a - b, and dividing by the column's inverse deviation undoes the last
  // scaling. What remains is the log of the energy ratio, ln(32768^2), about 20.79. Rows are 560
  // wide, so i % 560 finds the column.
  for (std::size_t i = 0; i < a.x.size(); ++i) {
    const float inv = sv.meta().invStddev[i % 560];
    shifted += std::fabs((a.x[i] - b.x[i]) / inv - 2.0f * std::log(32768.0f)) < 1e-2f;
  }
  EXPECT_GT(shifted, static_cast<int>(a.x.size() * 95 / 100));

  // Shorter than one 25 ms frame: nothing, and the model is not run.
  EXPECT_EQ(SherpaSenseVoice::features(std::vector<float>(399, 0.1f), sv.meta(), fbank).frames, 0);
  // At 16 kHz a 25 ms frame is 400 samples, so 399 is the longest input that yields no frame. The
  // language is then absent, not an empty string.
  SherpaSenseVoice::Recognition none = sv.recognize(std::vector<float>(399, 0.1f));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.lang, std::nullopt);
}

TEST(SherpaSenseVoiceTest, DecodingSkipsTheFourTagsAndUsesTheBlank) {
  SherpaSymbolTable sym("<blank> 0\n<|ja|> 1\n<|HAPPY|> 2\n<|Speech|> 3\n<|woitn|> 4\n\xE2\x96\x81ok 5\n");
  SherpaSenseVoice::Meta meta;
  meta.vocabSize = 6;
  meta.blankId = 0;
  // Builds one row of six scores per id, with 1 at that id and 0 elsewhere, so the best symbol of
  // each row is known in advance.
  auto logits = [](std::vector<int> ids) {
    std::vector<float> out;
    for (int id : ids) {
      for (int v = 0; v < 6; ++v) out.push_back(v == id ? 1.0f : 0.0f);
    }
    return out;
  };
  // 2 frames + 4 tag positions; a seventh row is beyond frames + 4 and not read.
  SherpaSenseVoice::Recognition r = SherpaSenseVoice::decode(logits({1, 2, 3, 4, 5, 0, 5}), 2, meta, sym);
  // Rows 0 to 3 are the tags, and the first of them gives the language. Rows 4 and 5 hold ids 5
  // and 0: the first becomes " ok" and the second is dropped as the blank.
  EXPECT_EQ(r.text, " ok");
  EXPECT_EQ(r.lang, "<|ja|>");
  meta.blankId = 5;  // now "ok" is the blank
  // With three frames, rows 4 to 6 hold 5, 0, 5. Both 5s are now blanks, and id 0 comes out as
  // ordinary text, so the blank is chosen by number and not by its symbol's name.
  EXPECT_EQ(SherpaSenseVoice::decode(logits({1, 2, 3, 4, 5, 0, 5}), 3, meta, sym).text, "<blank>");
}

TEST(SherpaSenseVoiceTest, ModelsItCannotUseAreRefusedAtOpening) {
  expectDomainError([] { open("sense_voice_nano.onnx"); }, DOMAIN, 2, "FunASR Nano SenseVoice is not supported");
  expectDomainError([] { open("sense_voice_window_65.onnx"); }, DOMAIN, 4,
                    "metadata 'lfr_window_size' out of range: 65");
  expectDomainError([] { open("sense_voice_fixed_width.onnx"); }, DOMAIN, 4, "output width 24 != vocab_size 25");
  expectDomainError([] { SherpaSenseVoice(sherpa("models/sense_voice.onnx"), sherpa("models/none.txt"), 1); },
                    DomainError::FILE_DOMAIN, DomainError::NO_SUCH_FILE);

  struct Case {
    std::string key, value, message;
  };
  const Case cases[] = {
      {"lfr_window_size", "0", "metadata 'lfr_window_size' out of range: 0"},
      {"lfr_window_shift", "65", "metadata 'lfr_window_shift' out of range: 65"},
      {"lfr_window_shift", "-6", "metadata 'lfr_window_shift' out of range: -6"},
      {"vocab_size", "0", "metadata 'vocab_size' out of range: 0"},
      {"vocab_size", "1048577", "metadata 'vocab_size' out of range: 1048577"},
      {"with_itn", "2147483648", "metadata 'with_itn' out of range: 2147483648"},
      {"without_itn", "-2147483649", "metadata 'without_itn' out of range: -2147483649"},
      {"lang_ko", "4294967296", "metadata 'lang_ko' out of range: 4294967296"},
  };
  for (const Case& c : cases) {
    OnnxMetadata::Dict props = fixtureProps();
    props[c.key] = c.value;
    // Building Meta from out-of-range numbers must not throw; only validate() checks the ranges.
    // The ids are held to 32 bits: 4294967296 is 2^32, which would wrap to 0, the id of "auto", if
    // it were simply narrowed.
    SherpaSenseVoice::Meta meta(props);
    expectDomainError([&] { meta.validate(); }, DOMAIN, 4, c.message);
  }
  // The last accepted values, each one step inside a limit that the cases above cross.
  for (const auto& [key, value] :
       {std::pair{"lfr_window_size", "64"}, std::pair{"vocab_size", "1048576"}, std::pair{"with_itn", "-2147483648"}}) {
    OnnxMetadata::Dict props = fixtureProps();
    props[key] = value;
    EXPECT_NO_THROW(SherpaSenseVoice::Meta(props).validate()) << key;
  }
  for (const char* key : {"vocab_size", "lfr_window_size", "normalize_samples", "with_itn", "lang_yue", "neg_mean"}) {
    OnnxMetadata::Dict props = fixtureProps();
    props.erase(key);
    expectDomainError([&] { SherpaSenseVoice::Meta{props}; }, OnnxMetadata::DOMAIN, 1,
                      std::string("metadata '") + key + "' missing");
  }
}

TEST(SherpaSenseVoiceTest, RunFailuresAreErrorsNotSilence) {
  // Logits one wider than the vocabulary the metadata names.
  SherpaSenseVoice wide = open("sense_voice_wide.onnx");
  // The same mismatch as in the fixed-width model, but here it surfaces in the run, hence code 5
  // and not 4.
  expectDomainError([&] { wide.recognize(speech()); }, DOMAIN, 5, "output width 24 != vocab_size 25");

  SherpaSenseVoice sv = open();
  sv.close();
  // A closed recogniser throws, so a caller can tell it from audio too short to give text.
  expectDomainError([&] { sv.recognize(speech()); }, DOMAIN, 3);
}
