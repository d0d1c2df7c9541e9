// scripts/install-models run on fixture models as a user runs it on downloaded ones, and what the
// app's engines, the catalogue and the session then make of the models folder it laid out.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/Translation/NllbEngine.h"
#include "Assistant/Language/Translation/TranslatorEngine.h"
#include "Assistant/Language/Translation/TranslatorRouter.h"
#include "Assistant/Models/PhoneModels.h"
#include "Assistant/Speech/AsrPaths.h"
#include "Assistant/Speech/AsrRouter.h"
#include "Assistant/Speech/Sherpa/SherpaAsr.h"
#include "Assistant/Speech/Whisper/WhisperEngine.h"
#include "ChildProcess.h"
#include "CompanionFixture.h"
#include "MoonshineFixture.h"

using namespace tavro;
using namespace tavro::test;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

// Its marian and nllb folders are sources the tests read, copy from or link to. Nothing here
// writes into them, and new code should keep it so, because the installed links point straight
// into marian.
const fs::path TRANSLATION = TRANSLATION_FIXTURES;
const fs::path LANGUAGE = TEST_MODELS;

// Everything under the folder (links not followed), relative, with each file's size, sorted.
Lines tree(const fs::path& root) {
  Lines out;
  std::error_code ec;
  // A root that does not exist gives an iterator equal to the end one, so the result is an empty
  // list and no exception. The error code covers only this construction; a failure while stepping
  // on still throws.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().lexically_relative(root).string();
    // This has to be asked before is_regular_file, which follows links: a link to a model file
    // would otherwise be listed with the target's size and look like a copy.
    if (it->is_symlink()) {
      line += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      // Only the size stands for the contents, so a file rewritten with the same length goes
      // unnoticed. A folder gets its bare path.
      line += " " + std::to_string(it->file_size());
    }
    out.push_back(line);
  }
  // The iterator promises no order, so two listings can be compared only once sorted. The order is
  // by byte: "Qwen2.5..." comes before "moonshine", as capitals precede small letters, and
  // expected lists must be written that way.
  std::sort(out.begin(), out.end());
  return out;
}

Lines withoutLog(Lines lines) {
  // The install helper writes its log into the home folder on every run, so a listing of home
  // changes even when the script changed nothing. Paths are relative to the listed root, so only a
  // log directly in that root is dropped.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("install-models.log"); });
  return lines;
}

void copyFile(const fs::path& from, const fs::path& to) {
  // copy_file does not make missing parent folders, and most targets here name a folder that is
  // not there yet.
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A Whisper tokenizer.json with the special tokens a multilingual Whisper has, at the ids the
// fixture decoder's vocabulary leaves free: end of text, start of transcript, French, transcribe,
// no time stamps.
void whisperTokenizer(const fs::path& to, bool englishOnly = false) {
  Json doc = Json::parse(fileText(fixture("whisper/tokenizer.json")));
  // These ids come back in the pack.json the first test expects: 50258 as sot, 50265 as lang,
  // 50360 as task, 50364 as notimestamps and 50257 as eot. With englishOnly just 50360 gets
  // another name, so the transcribe token is the one thing such a pack lacks.
  const std::map<int, std::string> specials = {{50257, "<|endoftext|>"},
                                               {50258, "<|startoftranscript|>"},
                                               {50265, "<|fr|>"},
                                               {50360, englishOnly ? "<|reserved103|>" : "<|transcribe|>"},
                                               {50364, "<|notimestamps|>"}};
  // Renames entries that are already in the list. An id the fixture's added_tokens lacks is not
  // added, so the special token would then be missing without any error here.
  for (Json& token : doc["added_tokens"]) {
    if (auto it = specials.find(token["id"].get<int>()); it != specials.end()) token["content"] = it->second;
  }
  writeText(to, doc.dump());
}

}  // namespace

// Points the app's static engine, router and manifest settings at one models folder for each test,
// runs the install script on that same folder as a child process, and puts the settings back
// afterwards. Downloads are made up in a scratch folder apart from home, so listings of home and
// of the models folder show only what the script or a test put there.
class InstallModelsTest : public CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    // The script is told only this file's folder, through ULVO_RESOURCES, while the app's code
    // gets the whole path. Keep the file name as it is, or the two would no longer look at the
    // same manifest.
    PhoneModels::manifestOverride = home.path() / "resources" / "ai_manifest.json";
    // A manifest that lists no files restricts nothing, so the first test can install packs
    // freely. Once a manifest with entries is in effect, the same script refuses sherpa files it
    // does not list.
    writeText(*PhoneModels::manifestOverride, R"({"files": []})");
    models = PhoneModels::dir();
    AsrRouter::resetForTesting();
    AsrPaths::setRoot(models.string());
    TranslatorRouter::resetForTesting();
    QwenEngine::resetForTesting();
    QwenEngine::setRoot(models.string());
  }
  // The settings are static and outlive the test object, so whatever is left set here leaks into
  // the next test of the process. GoogleTest calls this even after a failed ASSERT in the test
  // body. The base class goes last, mirroring its first place in SetUp.
  void TearDown() override {
    CompanionBrain::setFactory({});
    QwenEngine::resetForTesting();
    TranslatorRouter::resetForTesting();
    AsrRouter::resetForTesting();
    AsrPaths::resetForTesting();
    PhoneModels::manifestOverride.reset();
    PhoneModels::rootOverride.reset();
    CompanionFixture::TearDown();
  }

  // The script's exit status; what it printed is in `output`. It finds the app's models folder
  // and manifest as the app does, from ULVO_HOME and ULVO_RESOURCES.
  int install(const Lines& args) {
    Lines all{TAVRO_INSTALL_MODELS};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess::Options env;
    env.set = {"ULVO_HOME=" + home.path().string(),
               "ULVO_RESOURCES=" + PhoneModels::manifestOverride->parent_path().string()};
    const fs::path log = home.path() / "install-models.log";
    ChildProcess script(all, log, env);
    // The log is read only after the child has ended, so it is complete. Each call sets output
    // anew, so a check on it belongs before the next install.
    const int status = script.wait();
    output = fileText(log);
    return status;
  }

  // Packs a folder of the scratch area into an archive beside it (.tar.gz, .tar.bz2 or .zip), the
  // folder's name leading every member's.
  fs::path pack(const std::string& folder, const std::string& archive) {
    // The change into the scratch folder makes member names start with the packed folder's name
    // and not with an absolute path. The ending picks the format: "sense-voice.zip" goes to
    // zipfile, "nemo-pl.tar.bz2" opens with mode "w:bz2", and any other name with "w:gz". The zip
    // branch writes files alone, so an empty folder would be lost there, while tar keeps it.
    static const char* PACKER = R"(
import os, sys, tarfile, zipfile
top, folder, out = sys.argv[1:4]
os.chdir(top)
if out.endswith(".zip"):
    with zipfile.ZipFile(out, "w") as z:
        for root, dirs, files in os.walk(folder):
            for name in files:
                z.write(os.path.join(root, name))
else:
    with tarfile.open(out, "w:" + ("bz2" if out.endswith(".bz2") else "gz")) as t:
        t.add(folder)
)";
    const fs::path out = scratch.path() / archive;
    // With -c Python puts "-c" itself in sys.argv[0], so the three strings after the program text
    // are argv[1] to argv[3], which the slice 1:4 takes.
    ChildProcess packer({"/usr/bin/python3", "-c", PACKER, scratch.path().string(), folder, out.string()},
                        scratch.path() / "pack.log");
    // ASSERT_EQ returns without a value and so cannot be used in a function that returns a path. A
    // failed packing marks the test as failed, but the caller still gets the path of an archive
    // that may not exist.
    EXPECT_EQ(packer.wait(), 0) << fileText(scratch.path() / "pack.log");
    return out;
  }

  // The downloads a user would have: a folder, an archive with a folder of its own, a model
  // folder with its weights one level down, a single file.
  void layOutDownloads() {
    const fs::path s = scratch.path();
    makeMoonshineFolder(s / "moonshine-base-de");
    pack("moonshine-base-de", "moonshine-base-de.tar.gz");

    // The weights go into onnx while tokenizer.json stays at the top, so the script has to look
    // below the top folder. The first test expects all of them side by side in whisper/fr.
    copyFile(fixture("whisper/encoder_text.onnx"), s / "whisper-small" / "onnx" / "encoder_model.onnx");
    copyFile(fixture("whisper/decoder_model_merged.onnx"), s / "whisper-small" / "onnx" / "decoder_model_merged.onnx");
    whisperTokenizer(s / "whisper-small" / "tokenizer.json");

    copyFile(fixture("sherpa/models/sense_voice.onnx"), s / "sense-voice" / "model.int8.onnx");
    copyFile(fixture("sherpa/models/sense_voice_tokens.txt"), s / "sense-voice" / "tokens.txt");
    // An extra that no engine reads. It is here so that the exact listing in the first test fails
    // if the script installs more than the model's own files.
    writeText(s / "sense-voice" / "test_wavs" / "README", "sample sounds the archive brings along");
    pack("sense-voice", "sense-voice.zip");

    copyFile(fixture("sherpa/models/nemo_rnnt_encoder.onnx"), s / "nemo-pl" / "encoder.int8.onnx");
    copyFile(fixture("sherpa/models/nemo_decoder.onnx"), s / "nemo-pl" / "decoder.int8.onnx");
    copyFile(fixture("sherpa/models/nemo_rnnt_joiner.onnx"), s / "nemo-pl" / "joiner.int8.onnx");
    copyFile(fixture("sherpa/models/nemo_tokens.txt"), s / "nemo-pl" / "tokens.txt");
    pack("nemo-pl", "nemo-pl.tar.bz2");

    // The name is in small letters on purpose: the installed file is expected as
    // Qwen2.5-0.5B-Instruct-Q4_0.gguf, so the script must match names regardless of case and write
    // the app's spelling.
    copyFile(LANGUAGE / "chat.gguf", s / "qwen2.5-0.5b-instruct-q4_0.gguf");
  }

  TempFolder scratch{"ulvo-downloads"};
  fs::path models;
  std::string output;
};

TEST_F(InstallModelsTest, ModelsItLaysOutServeTheEnginesTheSessionAndOutliveTheCleanUp) {
  layOutDownloads();
  const fs::path s = scratch.path();
  ASSERT_EQ(install({"--family", "moonshine", "--lang", "de", (s / "moonshine-base-de.tar.gz").string()}), 0) << output;
  ASSERT_EQ(install({"--family", "whisper", "--lang", "fr", (s / "whisper-small").string()}), 0) << output;
  // The comma list limits the pack to two languages and ends up as the array ["ja", "ko"] in its
  // pack.json, from which the checks on the catalogue and on SherpaAsr below expect just these
  // two.
  ASSERT_EQ(install({"--family", "sherpa-sensevoice", "--lang", "ja,ko", (s / "sense-voice.zip").string()}), 0)
      << output;
  ASSERT_EQ(install({"--family", "sherpa-nemo", "--lang", "pl", (s / "nemo-pl.tar.bz2").string()}), 0) << output;
  // The one install made with --link, so the listing must show arrows for mt/en-de and sizes for
  // every other file.
  ASSERT_EQ(install({"--family", "marian", "--pair", "en-de", "--link", (TRANSLATION / "marian").string()}), 0)
      << output;
  ASSERT_EQ(install({"--family", "nllb", (TRANSLATION / "nllb").string()}), 0) << output;
  ASSERT_EQ(install({"--family", "gguf", (s / "qwen2.5-0.5b-instruct-q4_0.gguf").string()}), 0) << output;
  // It says where each went and what it serves.
  EXPECT_NE(output.find(models.string() + ": answers (the language model, third of the app's 4 choices)\n"
                                          "  Qwen2.5-0.5B-Instruct-Q4_0.gguf (copied)\n"),
            std::string::npos)
      << output;

  // Where the engines read them, and nothing else: the archives' own extras stay behind.
  const Lines laidOut = tree(models);
  // The script's links hold resolved paths, and the listing compares them as text. A fixture path
  // with a link or ".." in it would differ without this step.
  const fs::path marian = fs::canonical(TRANSLATION / "marian");
  // The lines must follow the byte order that tree sorts by. The sizes of the pack.json files are
  // read from the installed files themselves, so those lines prove only that the files exist; the
  // whisper and sense-voice ones have their contents checked afterwards.
  EXPECT_EQ(
      laidOut,
      (Lines{
          "Qwen2.5-0.5B-Instruct-Q4_0.gguf " + std::to_string(fs::file_size(LANGUAGE / "chat.gguf")),
          "moonshine",
          "moonshine/de",
          "moonshine/de/decoder_model_merged.onnx " +
              std::to_string(fs::file_size(fixture("moonshine/decoder_model_merged.onnx"))),
          "moonshine/de/encoder_model.onnx " + std::to_string(fs::file_size(fixture("moonshine/encoder_model.onnx"))),
          "moonshine/de/tokenizer.bin " + std::to_string(moonshineTokenizerBin().size()),
          "mt",
          "mt/en-de",
          "mt/en-de/decoder_model.onnx -> " + (marian / "decoder_model.onnx").string(),
          "mt/en-de/encoder_model.onnx -> " + (marian / "encoder_model.onnx").string(),
          "mt/en-de/translator_config.json -> " + (marian / "translator_config.json").string(),
          "mt/en-de/translator_tokenizer.bin -> " + (marian / "translator_tokenizer.bin").string(),
          "mt/multi",
          "mt/multi/decoder_model_merged.onnx " +
              std::to_string(fs::file_size(TRANSLATION / "nllb/decoder_model_merged.onnx")),
          "mt/multi/encoder_model.onnx " + std::to_string(fs::file_size(TRANSLATION / "nllb/encoder_model.onnx")),
          "mt/multi/translator_tokenizer.bin " +
              std::to_string(fs::file_size(TRANSLATION / "nllb/translator_tokenizer.bin")),
          "sherpa",
          "sherpa/nemo-pl",
          "sherpa/nemo-pl/decoder.int8.onnx " +
              std::to_string(fs::file_size(fixture("sherpa/models/nemo_decoder.onnx"))),
          "sherpa/nemo-pl/encoder.int8.onnx " +
              std::to_string(fs::file_size(fixture("sherpa/models/nemo_rnnt_encoder.onnx"))),
          "sherpa/nemo-pl/joiner.int8.onnx " +
              std::to_string(fs::file_size(fixture("sherpa/models/nemo_rnnt_joiner.onnx"))),
          "sherpa/nemo-pl/pack.json " + std::to_string(fs::file_size(models / "sherpa/nemo-pl/pack.json")),
          "sherpa/nemo-pl/tokens.txt " + std::to_string(fs::file_size(fixture("sherpa/models/nemo_tokens.txt"))),
          "sherpa/sense-voice",
          "sherpa/sense-voice/model.int8.onnx " +
              std::to_string(fs::file_size(fixture("sherpa/models/sense_voice.onnx"))),
          "sherpa/sense-voice/pack.json " + std::to_string(fs::file_size(models / "sherpa/sense-voice/pack.json")),
          "sherpa/sense-voice/tokens.txt " +
              std::to_string(fs::file_size(fixture("sherpa/models/sense_voice_tokens.txt"))),
          "whisper",
          "whisper/fr",
          "whisper/fr/decoder_model_merged.onnx " +
              std::to_string(fs::file_size(fixture("whisper/decoder_model_merged.onnx"))),
          "whisper/fr/encoder_model.onnx " + std::to_string(fs::file_size(fixture("whisper/encoder_text.onnx"))),
          "whisper/fr/pack.json " + std::to_string(fs::file_size(models / "whisper/fr/pack.json")),
          "whisper/fr/tokenizer.json " + std::to_string(fs::file_size(s / "whisper-small/tokenizer.json")),
      }));
  // The pack descriptions hold what their Parts' readers take, and nothing else.
  EXPECT_EQ(Json::parse(fileText(models / "whisper/fr/pack.json")),
            (Json{{"sot", 50258}, {"lang", 50265}, {"task", 50360}, {"notimestamps", 50364}, {"eot", 50257}}));
  // In nlohmann's brace lists, a list whose elements are all pairs led by a string becomes an
  // object, and any other list an array. So "files" is an object here, while {"ja", "ko"} holds
  // plain strings and becomes an array.
  EXPECT_EQ(Json::parse(fileText(models / "sherpa/sense-voice/pack.json")),
            (Json{{"type", "sense_voice"},
                  {"files", {{"model", "model.int8.onnx"}, {"tokens", "tokens.txt"}}},
                  {"languages", {"ja", "ko"}}}));

  // The catalogue lists the languages, and the glasses hear them in the HELLO (with the
  // multilingual translator), as the app wires the session to the catalogue.
  const Lines languages{"de", "fr", "ja", "ko", "pl"};
  // One source for each entry: de from Moonshine, fr from Whisper, ja and ko from the sense-voice
  // pack, pl from the NeMo pack. The translation models and the language model add none.
  EXPECT_EQ(PhoneModels::transcribableLangs(), languages);
  PhoneBrain::installAsDefault();
  startPinned();
  run(std::chrono::seconds(1));
  auto hellos = jsonToGlasses(Wire::HELLO);
  // An ASSERT, because the lines below index the first element, which would be undefined on an
  // empty list.
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["asr"], Json(languages));
  EXPECT_EQ(hellos[0]["mt"], true);

  // Each engine opens what it was given.
  EXPECT_EQ(AsrRouter::modelDir("de"), models / "moonshine" / "de");
  EXPECT_TRUE(AsrRouter::open("de")) << AsrRouter::failureReason().value_or("");
  EXPECT_TRUE(WhisperEngine::isPack(models / "whisper" / "fr"));
  EXPECT_TRUE(AsrRouter::openAny("fr")) << AsrRouter::failureReason().value_or("");
  SherpaAsr sherpa(models, 1);
  EXPECT_EQ(sherpa.languages(), (Lines{"ja", "ko", "pl"}));
  EXPECT_TRUE(sherpa.open("ko"));
  EXPECT_TRUE(sherpa.open("pl"));
  sherpa.release();
  // The result is dereferenced on the next line, so the test must stop here when no folder is
  // found. The same goes for multiDir below.
  ASSERT_TRUE(TranslatorRouter::modelDir("en-de"));
  EXPECT_TRUE(TranslatorEngine::open(*TranslatorRouter::modelDir("en-de"), 1));
  ASSERT_TRUE(TranslatorRouter::multiDir());
  EXPECT_TRUE(NllbEngine::open(*TranslatorRouter::multiDir(), 1));
  EXPECT_EQ(PhoneModels::llmModel(), models / "Qwen2.5-0.5B-Instruct-Q4_0.gguf");
  QwenEngine::setPreferred({PhoneBrain::PHONE_MODELS.begin(), PhoneBrain::PHONE_MODELS.end()});
  EXPECT_TRUE(QwenEngine::shared().init(std::nullopt));
  EXPECT_EQ(countLinesStarting("I QwenEngine: picked Qwen2.5-0.5B-Instruct-Q4_0.gguf ("), 1);
  AsrRouter::release();
  QwenEngine::shared().release();

  // The next launch's clean-up, with a manifest written for the folder as it now is, removes
  // nothing: not the links, not the marker-free packs, and the sherpa packs replace no Moonshine
  // folder of theirs.
  ChildProcess manifest({TAVRO_MAKE_MANIFEST, models.string(), "-o", PhoneModels::manifestOverride->string()},
                        home.path() / "make-manifest.log");
  ASSERT_EQ(manifest.wait(), 0) << fileText(home.path() / "make-manifest.log");
  // Guards the checks that follow: with a manifest that could not be read or lists nothing, a
  // clean-up that removes nothing would prove little.
  ASSERT_FALSE(PhoneModels::manifest().empty());
  // Drops what the session and the engines logged above, so the two counts of zero speak of the
  // clean-up alone.
  LinkLog::clear();
  PhoneModels::gc();
  // Compares with the listing taken right after the installs, so this also shows that opening the
  // engines and running the session left no files behind in the models folder.
  EXPECT_EQ(tree(models), laidOut);
  EXPECT_EQ(countInLog("cleanup"), 0) << LinkLog::text();
  EXPECT_EQ(countInLog("removed replaced speech models"), 0) << LinkLog::text();

  // With that manifest in effect it installs only what the manifest lists.
  copyFile(fixture("sherpa/models/nemo_rnnt_encoder.onnx"), s / "nemo-uk" / "encoder.onnx");
  copyFile(fixture("sherpa/models/nemo_decoder.onnx"), s / "nemo-uk" / "decoder.onnx");
  copyFile(fixture("sherpa/models/nemo_rnnt_joiner.onnx"), s / "nemo-uk" / "joiner.onnx");
  copyFile(fixture("sherpa/models/nemo_tokens.txt"), s / "nemo-uk" / "tokens.txt");
  // The refusal names five files although the download has four: pack.json is written by the
  // script itself, yet it needs a manifest entry like the others.
  EXPECT_EQ(install({"--family", "sherpa-nemo", "--lang", "uk", (s / "nemo-uk").string()}), 1);
  EXPECT_NE(output.find("refused: the manifest in effect (" + PhoneModels::manifestOverride->string() +
                        ") lists files but not sherpa/nemo-uk/decoder.onnx, sherpa/nemo-uk/encoder.onnx, "
                        "sherpa/nemo-uk/joiner.onnx, sherpa/nemo-uk/pack.json, sherpa/nemo-uk/tokens.txt"),
            std::string::npos)
      << output;
  // Files a manifest need not list: the clean-up never looks into the top-level moonshine folder.
  makeMoonshineFolder(s / "moonshine-it");
  EXPECT_EQ(install({"--family", "moonshine", "--lang", "it", (s / "moonshine-it").string()}), 0) << output;
  // Run again on the same download, nothing changes and nothing is refused.
  EXPECT_EQ(install({"--family", "moonshine", "--lang", "it", (s / "moonshine-it").string()}), 0) << output;
  // The second run finds equal contents and succeeds. Different contents under the same name are
  // refused instead, as the nllb case of the next test shows.
  EXPECT_NE(output.find("encoder_model.onnx (already there)"), std::string::npos) << output;
}

TEST_F(InstallModelsTest, RefusesWhatDoesNotFitWithItsReasonAndLeavesTheFolderAsItWas) {
  const fs::path s = scratch.path();
  // Something already there, which no refusal may touch.
  makeMoonshineFolder(models / "moonshine" / "en");
  // Differs from the fixture's encoder, which makes the plain nllb install a refusal. It has 16
  // bytes, so its line in the listing is "mt/multi/encoder_model.onnx 16" and has to stay that way
  // through all cases.
  writeText(models / "mt" / "multi" / "encoder_model.onnx", "an older encoder");

  // Most of the downloads below are a complete model with one thing spoiled, so the expected
  // reason is the only one that can apply. Keep to that when adding a case, or another check may
  // answer first.
  makeMoonshineFolder(s / "no-decoder");
  fs::remove(s / "no-decoder" / "decoder_model_merged.onnx");
  makeMoonshineFolder(s / "lfs");
  // The small text file Git LFS leaves in place of a large file that was not fetched. It has the
  // right name, so only its contents give it away.
  writeText(s / "lfs" / "encoder_model.onnx", "version https://git-lfs.github.com/spec/v1\noid sha256:00\n");
  makeMoonshineFolder(s / "html");
  writeText(s / "html" / "decoder_model_merged.onnx", "<!DOCTYPE html><p>Sign in to download</p>");
  makeMoonshineFolder(s / "twice");
  makeMoonshineFolder(s / "twice" / "other" / "copy");
  // Moving the top encoder into onnx leaves two, in onnx and in other/copy, and neither at the
  // top. The decoder also exists twice, but one copy is at the top, and the expected refusal names
  // only the encoder.
  fs::remove(s / "twice" / "encoder_model.onnx");
  copyFile(fixture("moonshine/encoder_model.onnx"), s / "twice" / "onnx" / "encoder_model.onnx");
  copyFile(fixture("whisper/encoder_text.onnx"), s / "whisper-en" / "encoder_model.onnx");
  copyFile(fixture("whisper/decoder_model_merged.onnx"), s / "whisper-en" / "decoder_model_merged.onnx");
  whisperTokenizer(s / "whisper-en" / "tokenizer.json", true);
  copyFile(fixture("whisper/encoder_text.onnx"), s / "whisper-bare" / "encoder_model.onnx");
  copyFile(fixture("whisper/decoder_model_merged.onnx"), s / "whisper-bare" / "decoder_model_merged.onnx");
  // The fixture's tokenizer as it is, without the renaming whisperTokenizer does, so the very
  // first special token is already missing.
  copyFile(fixture("whisper/tokenizer.json"), s / "whisper-bare" / "tokenizer.json");
  copyFile(fixture("sherpa/models/sense_voice.onnx"), s / "sense-voice" / "model.onnx");
  copyFile(fixture("sherpa/models/sense_voice_tokens.txt"), s / "sense-voice" / "tokens.txt");
  copyFile(TRANSLATION / "marian/encoder_model.onnx", s / "marian" / "encoder_model.onnx");
  copyFile(TRANSLATION / "marian/decoder_model.onnx", s / "marian" / "decoder_model.onnx");
  copyFile(TRANSLATION / "marian/translator_config.json", s / "marian" / "translator_config.json");
  // A token table from the other translator family: the file name fits Marian, but the contents do
  // not start with MTOK.
  copyFile(TRANSLATION / "nllb/translator_tokenizer.bin", s / "marian" / "translator_tokenizer.bin");
  for (const char* name : {"encoder_model.onnx", "decoder_model.onnx", "translator_tokenizer.bin"}) {
    copyFile(TRANSLATION / "marian" / name, s / "marian-long" / name);
  }
  writeText(s / "marian-long" / "translator_config.json", R"({"pad_id": 1, "max_length": 5000})");
  // A real model under a name the app does not know. The next line is the reverse, a name the app
  // knows on a file that is no model.
  copyFile(LANGUAGE / "chat.gguf", s / "llm" / "my-model.gguf");
  writeText(s / "llm-text" / "Qwen3-1.7B-Q4_0.gguf", "not a model");
  ChildProcess archives(
      {"/usr/bin/python3", TAVRO_UNSAFE_ARCHIVES, (s / "archives").string(), (TRANSLATION / "nllb").string()},
      s / "archives.log");
  // One member is named nllb/../../escaped. Unpacked in a folder U it would go into U/nllb, back
  // to U, and then to U's parent, so it would land beside U. The check for "escaped" after the
  // loop looks there.
  ASSERT_EQ(archives.wait(), 0) << fileText(s / "archives.log");

  // The loop's trace prints args[1] and the last argument, so every case must start with --family
  // and its value and end with the source. The reason is searched for anywhere in the output and
  // may be just part of a line.
  struct Case {
    Lines args;
    std::string reason;
  };
  // Some cases reuse a download that is spoiled in another way: "xx" and "../en" are tried on
  // no-decoder, and the wrong or missing --pair on the marian folder with the foreign token table.
  // They expect the complaint about the option, so the script has to check its options before the
  // files.
  const std::vector<Case> cases = {
      {{"--family", "moonshine", "--lang", "de", (s / "no-decoder").string()},
       "refused: SOURCE has no decoder_model_merged.onnx"},
      {{"--family", "moonshine", "--lang", "de", (s / "lfs").string()},
       "is a Git LFS pointer, not the file itself: fetch it with git lfs pull"},
      {{"--family", "moonshine", "--lang", "de", (s / "html").string()},
       "decoder_model_merged.onnx is not an ONNX model"},
      {{"--family", "moonshine", "--lang", "de", (s / "twice").string()},
       "refused: encoder_model.onnx is there 2 times (onnx/encoder_model.onnx, other/copy/encoder_model.onnx)"},
      {{"--family", "moonshine", "--lang", "xx", (s / "no-decoder").string()},
       "refused: the app opens Moonshine folders for ar, de, en, es, fr, hi, it, ja, ko, nl, pl, pt, ru, tr, uk, "
       "vi, zh, not xx"},
      {{"--family", "moonshine", "--lang", "../en", (s / "no-decoder").string()}, "--lang '../en' is not a plain code"},
      {{"--family", "whisper", "--lang", "en", (s / "whisper-en").string()},
       "has no <|transcribe|> token (an English-only Whisper does not fit"},
      {{"--family", "whisper", "--lang", "de", (s / "whisper-bare").string()}, "has no <|startoftranscript|> token"},
      // Installed for every language it knows, the pack would have the app delete moonshine/en.
      {{"--family", "sherpa-sensevoice", (s / "sense-voice").string()},
       "refused: moonshine/en is installed: with sherpa/sense-voice covering en the app deletes it at its next start"},
      {{"--family", "sherpa-nemo", (s / "sense-voice").string()}, "refused: a NeMo pack needs --lang"},
      {{"--family", "marian", "--pair", "en-de", (s / "marian").string()},
       "translator_tokenizer.bin is not a Marian token table (it does not start with MTOK)"},
      {{"--family", "marian", "--pair", "en", (s / "marian").string()},
       "--pair 'en' is not two different language codes"},
      {{"--family", "marian", (s / "marian").string()}, "refused: --family marian needs --pair"},
      {{"--family", "marian", "--pair", "en-de", (s / "marian-long").string()},
       "translator_config.json has max_length 5000, outside 0 to 4096"},
      {{"--family", "gguf", (s / "llm").string()}, "it holds my-model.gguf, named otherwise"},
      {{"--family", "gguf", (s / "llm-text").string()}, "Qwen3-1.7B-Q4_0.gguf is not a GGUF model"},
      {{"--family", "nllb", (TRANSLATION / "nllb").string()},
       "mt/multi/encoder_model.onnx is already there with other contents: nothing is replaced"},
      {{"--family", "nllb", (s / "archives" / "dotdot.tar.gz").string()},
       "refused: archive member nllb/../../escaped has an absolute path or a '..' in it"},
      {{"--family", "nllb", (s / "archives" / "absolute.tar.gz").string()},
       "refused: archive member /tmp/ulvo-install-models-escaped has an absolute path"},
      {{"--family", "nllb", (s / "archives" / "link-out.tar.gz").string()},
       "refused: archive member nllb/etc links to ../../../etc, outside the archive"},
      {{"--family", "nllb", (s / "archives" / "absolute-link.tar.gz").string()},
       "refused: archive member nllb/passwd links to /etc/passwd, outside the archive"},
      {{"--family", "nllb", (s / "archives" / "through-link.tar.gz").string()},
       "refused: archive member nllb/deep/up/up2 goes through nllb/deep/up, which is not a folder"},
      {{"--family", "nllb", (s / "archives" / "hardlink-out.tar.gz").string()},
       "refused: archive member nllb/h links to ../../etc/passwd, which is no file of the archive before it"},
      {{"--family", "nllb", (s / "archives" / "dotdot.zip").string()},
       "refused: archive member nllb/../../escaped has an absolute path or a '..' in it"},
      {{"--family", "nllb", (s / "archives" / "link-out.zip").string()},
       "refused: archive member nllb/etc links to ../../../etc, outside the archive"},
  };
  // Taken once, before any case runs. Since every case must leave the folder equal to this, the
  // cases do not depend on their order.
  const Lines before = tree(models);
  const Lines homeBefore = tree(home.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    // Expectations and not assertions, so that one wrong case does not hide the results of those
    // after it.
    EXPECT_EQ(install(c.args), 1);
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    EXPECT_EQ(tree(models), before);
  }
  // Nothing was unpacked beside the unpacking folder, and no unpacking folder is left.
  EXPECT_FALSE(fs::exists(home.path() / "support" / "escaped"));
  // An absolute member name would land here whatever the unpacking folder is. It lies outside
  // home, so the listing compared below could not show it.
  EXPECT_FALSE(fs::exists("/tmp/ulvo-install-models-escaped"));
  EXPECT_EQ(withoutLog(tree(home.path())), withoutLog(homeBefore));

  // A link that stays inside its archive is taken, and the file it leads to is what is installed.
  fs::remove(models / "mt" / "multi" / "encoder_model.onnx");
  // Works only because the older encoder was removed just above; with it in place this would be
  // refused like the plain nllb case.
  ASSERT_EQ(install({"--family", "nllb", (s / "archives" / "inside-link.tar.gz").string()}), 0) << output;
  // symlink_status looks at the entry itself, whereas is_regular_file on the path would follow a
  // link and pass for one too. A link copied out of the archive would point at an unpacked file
  // that is gone after the install.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(models / "mt" / "multi" / "translator_tokenizer.bin")));
  EXPECT_EQ(fileText(models / "mt" / "multi" / "translator_tokenizer.bin"),
            fileText(TRANSLATION / "nllb" / "translator_tokenizer.bin"));
}
