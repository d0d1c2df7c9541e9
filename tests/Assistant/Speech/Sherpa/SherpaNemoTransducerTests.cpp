/*
 * Tests the NeMo transducer recogniser from its metadata and token table to the text it returns.
 * The metadata is parsed first and its ranges are checked separately; it then picks the front end,
 * the normalisation and the decoding method. Small generated models run the whole path of encoder,
 * decoder and joiner. Errors are told apart by domain and code: 1 for a bad token table, 6 for
 * settings or a declared width that do not fit, 7 for unusable model outputs and 3 for use after
 * closing.
 */
#include <gtest/gtest.h>

#include "Assistant/Inference/OnnxMetadata.h"
#include "Assistant/Speech/Sherpa/SherpaNemoTransducer.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"
#include "SherpaFixtures.h"

using namespace tavro;
using namespace tavro::test;

namespace {

const char* DOMAIN = SherpaNemoTransducer::DOMAIN;

// Builds a recogniser from fixture files. The joiner takes the encoder's name unless another is
// given, which lets a test pair a sound encoder with a faulty joiner; the decoder is the same for
// every model. Construction already checks the token table and a fixed joiner width, so this call
// can throw.
SherpaNemoTransducer open(const std::string& encoder, const std::string& joiner = {},
                          const std::string& tokens = "nemo_tokens.txt") {
  return SherpaNemoTransducer(sherpa("models/nemo_" + encoder + "_encoder.onnx"), sherpa("models/nemo_decoder.onnx"),
                              sherpa("models/nemo_" + (joiner.empty() ? encoder : joiner) + "_joiner.onnx"),
                              sherpa("models/" + tokens), 1);
}

// A table of `count` symbols w0, w1, ... with <blk> at `blankAt`.
SherpaSymbolTable table(int count, int blankAt) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += (i == blankAt ? std::string("<blk>") : "w" + std::to_string(i)) + " " + std::to_string(i) + "\n";
  return SherpaSymbolTable(text);
}

// Reads a new dictionary on each call, so a test can change or erase keys without affecting
// another case.
OnnxMetadata::Dict props() {
  return OnnxMetadata::read(sherpa("models/nemo_rnnt_encoder.onnx"));
}

}  // namespace

TEST(SherpaNemoTransducerTest, TheTokenTableMustFitTheModel) {
  SherpaNemoTransducer::Meta meta;
  meta.vocabSize = 1025;  // metadata 1024, plus the blank
  EXPECT_NO_THROW(SherpaNemoTransducer::checkTokens(table(1025, 1024), meta));
  struct Case {
    SherpaSymbolTable sym;
    std::string message;
  };
  // The cases show the order of the checks: the blank must exist, then have the id vocabSize - 1,
  // and only then is the count compared. With 1026 symbols a blank at 1025 is last in the table
  // but still refused, since 1024 is needed; a blank at 1024 passes that check and fails on the
  // count.
  const Case cases[] = {
      {SherpaSymbolTable("a 0\nb 1\n"), "tokens.txt does not include the blank token <blk>"},
      {table(1025, 3), "<blk> is not the last token"},
      {table(1026, 1025), "<blk> is not the last token"},
      {table(1026, 1024), "tokens.txt has 1026 != 1025"},
  };
  for (const Case& c : cases) {
    expectDomainError([&] { SherpaNemoTransducer::checkTokens(c.sym, meta); }, DOMAIN, 1, c.message);
  }
  SherpaNemoTransducer::Meta small;
  // Three symbols with the blank at id 2 fit this size, so only the symbol at id 1 can cause the
  // error.
  small.vocabSize = 3;
  expectDomainError([&] { SherpaNemoTransducer::checkTokens(SherpaSymbolTable("a 0\n\xC6\xA6 1\n<blk> 2\n"), small); },
                    DOMAIN, 1, "byte-level BPE tokens are not supported");
  // The same check runs when a recogniser is built, so a wrong table is refused before any audio
  // is decoded.
  expectDomainError([] { open("rnnt", "rnnt", "sense_voice_tokens.txt"); }, DOMAIN, 1,
                    "tokens.txt does not include the blank token <blk>");
}

TEST(SherpaNemoTransducerTest, MetadataChoosesDecodingAndFrontEnd) {
  OnnxMetadata::Dict p = props();
  SherpaNemoTransducer::Meta rnnt(p);
  EXPECT_EQ(rnnt.vocabSize, 32);
  EXPECT_EQ(rnnt.subsamplingFactor, 4);
  EXPECT_EQ(rnnt.normalizeType, "per_feature");
  EXPECT_EQ(rnnt.predRnnLayers, 2);
  EXPECT_EQ(rnnt.predHidden, 8);
  EXPECT_EQ(rnnt.featDim, 80);
  EXPECT_FALSE(rnnt.isGigaAm);
  EXPECT_FALSE(rnnt.isTdt);
  // The decoding method follows from the lower-case text "tdt" in the url; without a url the model
  // is taken as plain RNN-T.
  p["url"] = "https://example.invalid/parakeet-tdt-0.6b";
  EXPECT_TRUE(SherpaNemoTransducer::Meta(p).isTdt);
  p["url"] = "https://example.invalid/parakeet-TDT";
  EXPECT_FALSE(SherpaNemoTransducer::Meta(p).isTdt);  // case-sensitive
  p.erase("url");
  // "NA" is turned into an empty type, which means no normalisation. An absent feat_dim is no
  // error and reads as -1.
  p["normalize_type"] = "NA";
  p.erase("feat_dim");
  SherpaNemoTransducer::Meta bare(p);
  EXPECT_FALSE(bare.isTdt);
  EXPECT_EQ(bare.normalizeType, "");
  EXPECT_EQ(bare.featDim, -1);
  // These four keys have no default, so the constructor itself throws, with the domain of the
  // metadata reader and not the recogniser's.
  for (const char* key : {"vocab_size", "subsampling_factor", "pred_rnn_layers", "pred_hidden"}) {
    OnnxMetadata::Dict q = props();
    q.erase(key);
    expectDomainError([&] { SherpaNemoTransducer::Meta{q}; }, OnnxMetadata::DOMAIN, 1,
                      std::string("metadata '") + key + "' missing");
  }

  // GigaAM: a 64-bin Hann-window Kaldi-style front end, whatever feat_dim says.
  SherpaNemoTransducer::Meta giga = rnnt;
  giga.isGigaAm = true;
  const SherpaFbank::Options g = SherpaNemoTransducer::fbankOptions(giga);
  EXPECT_EQ(g.numBins, 64);
  EXPECT_EQ(g.windowType, "hann");
  EXPECT_EQ(g.lowFreq, 0.0f);
  EXPECT_EQ(g.highFreq, 8000.0f);
  EXPECT_FALSE(g.removeDcOffset);
  EXPECT_FALSE(g.isLibrosa);
  const SherpaFbank::Options n = SherpaNemoTransducer::fbankOptions(rnnt);
  EXPECT_EQ(n.numBins, 80);
  EXPECT_TRUE(n.isLibrosa);
  EXPECT_EQ(n.windowType, "povey");
  EXPECT_EQ(n.highFreq, -400.0f);
  EXPECT_EQ(n.lowFreq, 0.0f);
  EXPECT_FALSE(n.removeDcOffset);
  EXPECT_FALSE(n.snipEdges);
  SherpaNemoTransducer::Meta wider = rnnt;
  wider.featDim = 128;
  EXPECT_EQ(SherpaNemoTransducer::fbankOptions(wider).numBins, 128);
  // A feature size of 0 counts as not given and falls back to 80 filters.
  wider.featDim = 0;
  EXPECT_EQ(SherpaNemoTransducer::fbankOptions(wider).numBins, 80);
}

TEST(SherpaNemoTransducerTest, OutOfRangeMetadataIsRefused) {
  struct Case {
    std::string key, value, message;
  };
  // The values lie outside the limits, several of them just by one: feat_dim may be at most 512,
  // pred_rnn_layers 1 to 16 and pred_hidden at most 8192. The vocab_size 2147483647 is the largest
  // 32-bit integer, so adding one for the blank would not fit in that type.
  const Case cases[] = {
      {"feat_dim", "513", "metadata 'feat_dim' out of range: 513"},
      {"pred_rnn_layers", "0", "metadata 'pred_rnn_layers' out of range: 0"},
      {"pred_rnn_layers", "17", "metadata 'pred_rnn_layers' out of range: 17"},
      {"pred_hidden", "-1", "metadata 'pred_hidden' out of range: -1"},
      {"pred_hidden", "8193", "metadata 'pred_hidden' out of range: 8193"},
      {"vocab_size", "2147483647", "metadata 'vocab_size' out of range: 2147483647"},
      {"vocab_size", "-5", "metadata 'vocab_size' out of range: -5"},
  };
  for (const Case& c : cases) {
    OnnxMetadata::Dict p = props();
    p[c.key] = c.value;
    // Parsing accepts out-of-range numbers; only validate refuses them. Code that builds a Meta by
    // itself must call it before relying on the sizes.
    SherpaNemoTransducer::Meta meta(p);
    expectDomainError([&] { meta.validate(); }, DOMAIN, 6, c.message);
  }
  // The upper limits themselves are allowed, and so is a negative feat_dim.
  for (const auto& [key, value] : {std::pair{"feat_dim", "-3"}, std::pair{"feat_dim", "512"},
                                   std::pair{"pred_rnn_layers", "16"}, std::pair{"pred_hidden", "8192"}}) {
    OnnxMetadata::Dict p = props();
    p[key] = value;
    EXPECT_NO_THROW(SherpaNemoTransducer::Meta(p).validate()) << key << " " << value;
  }
}

TEST(SherpaNemoTransducerTest, FeaturesAreNormalisedPerFeatureWhenTheModelSaysSo) {
  SherpaNemoTransducer::Meta meta(props());
  SherpaFbank fbank(SherpaNemoTransducer::fbankOptions(meta));
  SherpaFeatures::Matrix x = SherpaNemoTransducer::features(speech(), meta, fbank);
  EXPECT_EQ(x.frames, 300);
  EXPECT_LE(maxDifference(x.x, readF32(sherpa("ref/nemo_features.f32"))), 1e-3f);
  // Clearing the type leaves the plain log filter energies, which are compared with a different
  // reference. The filter bank is used again as it is, because its options do not depend on the
  // normalisation.
  meta.normalizeType = "";
  EXPECT_LE(
      maxDifference(SherpaNemoTransducer::features(speech(), meta, fbank).x, readF32(sherpa("ref/nemo_speech.f32"))),
      5e-3f);
}

TEST(SherpaNemoTransducerTest, RecognisesWithEachKindOfModel) {
  struct Case {
    const char* model;
    std::string text;
  };
  const Case cases[] = {
      {"rnnt", "hello world"},
      // The token-and-duration decoder skips the frame where plain RNN-T decoding would add "oops".
      {"tdt", "token and duration"},
      {"giga", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80"},  // привет мир
      {"int32", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C"},  // a 32-bit length; the CJK space goes
      {"capped", "hello"},       // the encoded length, 3 frames, bounds the decoding
      {"plus5", "hello world"},  // and the encoder's frames bound a length beyond them
  };
  for (const Case& c : cases) {
    // The models differ in decoding, front end, length type or reported length, and each has its
    // own expected text, so a wrong path shows up as wrong words.
    SherpaNemoTransducer nemo = open(c.model);
    EXPECT_EQ(nemo.recognize(speech()), c.text) << c.model;
  }
  SherpaNemoTransducer nemo = open("rnnt");
  // 79 samples are one short of the 80 that a first centred frame needs, so the result is empty
  // text and not an error. The 4000 samples after it give 25 frames, and neither earlier call may
  // leave decoder state behind.
  EXPECT_EQ(nemo.recognize(std::vector<float>(79, 0.2f)), "");               // no frame
  EXPECT_EQ(nemo.recognize(std::vector<float>(4000, 0.2f)), "hello world");  // every utterance starts afresh
  nemo.close();
  // After close, recognising throws code 3. The message is not compared, as no text is passed.
  expectDomainError([&] { nemo.recognize(speech()); }, DOMAIN, 3);
}

TEST(SherpaNemoTransducerTest, MalformedModelOutputsAreErrors) {
  struct Case {
    const char* encoder;
    const char* joiner;
    std::string message;
  };
  // The first three cases spoil the encoder's outputs and the last one the joiner's. These models
  // open without error, and the fault is found only when recognize reads what they return.
  const Case cases[] = {
      {"one_output", "rnnt", "model gave no output nemo-encoder output 2"},
      {"flat", "rnnt", "encoder output outputs has 2 dimensions; 3 are needed"},
      {"empty_length", "rnnt", "encoder output encoded_lengths is empty"},
      {"rnnt", "short", "joiner output outputs has 31 values, fewer than vocab_size 32"},
  };
  for (const Case& c : cases) {
    SherpaNemoTransducer nemo = open(c.encoder, c.joiner);
    expectDomainError([&] { nemo.recognize(speech()); }, DOMAIN, 7, c.message);
  }
  // A joiner that declares a fixed output width can be checked on opening, so 31 against 32 fails
  // here with code 6 and not during decoding. The matching fixed width must still open.
  expectDomainError([] { open("rnnt", "short_fixed"); }, DOMAIN, 6, "output width 31 != vocab_size 32");
  EXPECT_NO_THROW(open("rnnt", "fixed"));
}
