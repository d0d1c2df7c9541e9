// Outside input: the small files of a speech model folder, which come from a download or a user's
// copy. Every input is read as each of them: tokenizer.json (the id table alone, Moonshine's and
// Whisper's loaders), Moonshine's tokenizer.bin, an ONNX file's metadata with its numbers, a
// sherpa pack's tokens.txt and pack.json, and a recogniser's JSON config. Each reader throws only
// its documented failures, and what it accepts stays inside its bounds: tables no longer than
// their largest id allows, every pack file inside its pack, decoded text well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/OnnxMetadata.h"
#include "Assistant/Speech/AsrCommon.h"
#include "Assistant/Speech/Moonshine/MoonshineEngine.h"
#include "Assistant/Speech/Moonshine/MoonshineTokenizer.h"
#include "Assistant/Speech/Sherpa/SherpaAsr.h"
#include "Assistant/Speech/Sherpa/SherpaSymbolTable.h"
#include "Assistant/Speech/TokenizerJson.h"
#include "Assistant/Speech/Whisper/WhisperEngine.h"
#include "Base/Utf8.h"
#include "FuzzSupport.h"
#include "Platform/System/SystemLog.h"

namespace {

using namespace tavro;
using fuzz::check;
namespace fs = std::filesystem;

// Ids around the table's edges and a few inside it.
std::vector<std::int32_t> probeIds(std::size_t size) {
  // These ids are probed whatever the size, so even an empty table meets a negative id, 0 and the
  // largest 32-bit id.
  std::vector<std::int32_t> ids{-1, 0, 1, 2, 3, 258, 259, INT32_MAX};
  // Running to size + 1 makes the last id the first one past the end: a table of 4 tokens adds 0,
  // 1, 2, 3 and 4. The cap of 300 bounds the work for a large table.
  for (std::size_t id = 0; id < std::min<std::size_t>(size + 1, 300); ++id)
    ids.push_back(static_cast<std::int32_t>(id));
  return ids;
}

// Parses the bytes twice, with and without added tokens, and uses the two tables as the reference
// for both loaders. The file must hold the same bytes as data, or the comparisons mean nothing.
void tokenizerJson(std::span<const std::uint8_t> data, const fs::path& file) {
  // An empty optional means the parse was refused, which stays distinct from an accepted table of
  // length 0. An exception other than ParseError leaves the function and ends the fuzz run.
  std::optional<TokenTable> withAdded, vocabOnly;
  try {
    withAdded = TokenizerJson::idTable(data, true);
  } catch (const TokenizerJson::ParseError&) {
  }
  try {
    vocabOnly = TokenizerJson::idTable(data, false);
  } catch (const TokenizerJson::ParseError&) {
  }
  check(withAdded.has_value() == vocabOnly.has_value(), "the added tokens do not decide whether a file parses");
  if (!withAdded) return;
  // A vocabulary with only id 0 and an added token with id 5 give six slots in both tables;
  // without added tokens, slot 5 is just unfilled.
  check(withAdded->size() == vocabOnly->size(), "added tokens count for the table's length either way");
  // Ids start at 0 and MAX_ID itself is allowed, hence the extra one.
  check(withAdded->size() <= static_cast<std::size_t>(TokenizerJson::MAX_ID) + 1, "no id above MAX_ID");
  check(!withAdded->find(static_cast<std::int64_t>(withAdded->size())) && !withAdded->find(-1),
        "nothing lies outside the table");

  // From here on nothing is caught: a file that idTable accepts must also load through both
  // engines' loaders.
  check(WhisperEngine::loadVocab(file) == *vocabOnly, "Whisper's vocabulary is the table without added tokens");
  auto tok = MoonshineTokenizer::loadJson(file);
  check(tok->idToToken() == *withAdded && !tok->rawByteFallback(), "Moonshine's table is the one with added tokens");
  check(Utf8::isValid(tok->decode(probeIds(tok->vocabSize()))), "decoded text is UTF-8");
}

// loadBin runs outside a try block, so it has to accept every input, the empty one included. The
// size alone is passed, as the bound on the token count.
void tokenizerBin(std::size_t size, const fs::path& file) {
  auto tok = MoonshineTokenizer::loadBin(file);
  check(tok->vocabSize() <= size, "one token per length byte at most");
  check(tok->rawByteFallback(), "tokenizer.bin decodes byte tokens by id");
  const auto ids = probeIds(tok->vocabSize());
  check(Utf8::isValid(tok->decode(ids)), "decoded text is UTF-8");
  // The list has at least nine ids, eight fixed and one from the loop, so 5 and 2 both lie inside
  // it and the empty result comes from the range itself.
  check(tok->decode(ids, 5, 2).empty(), "an empty range decodes to nothing");
}

void onnxMetadata(const fs::path& file) {
  OnnxMetadata::Dict meta;
  try {
    meta = OnnxMetadata::read(file);
  } catch (const OnnxMetadata::Failure& f) {
    // Only a badWire failure may leave its place empty; every other kind has to name one.
    check(f.kind() == OnnxMetadata::Failure::Kind::badWire || !f.where().empty(), "a truncation says where");
    return;
  }
  for (const auto& [key, value] : meta) {
    check(Utf8::isValid(key) && Utf8::isValid(value), "keys and values are UTF-8");
    // The key is known to be present, so an error here is about a value that does not read as a
    // whole number.
    try {
      const std::int64_t v = OnnxMetadata::intValue(meta, key);
      // The fallback is picked to differ from v, 1 when v is 0 and 0 otherwise, so returning the
      // fallback by mistake cannot pass.
      check(OnnxMetadata::intValue(meta, key, v == 0 ? 1 : 0) == v, "a present number wins over the fallback");
    } catch (const DomainError& e) {
      check(e.domain() == OnnxMetadata::DOMAIN, "a missing number is the reader's own error");
    }
    // This call is outside the try block: text that holds no numbers must not make floats throw.
    for (float f : OnnxMetadata::floats(meta, key)) check(std::isfinite(f), "numbers read are finite");
  }
}

// Builds the table from the text and again from the file, which must hold the same bytes, and
// compares the two outcomes.
void symbolTable(std::string_view text, const fs::path& file) {
  const SherpaSymbolTable table(text);
  // The added one counts a last line without a newline: "a\nb" has one newline and two lines.
  const auto lines = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  check(table.numSymbols() <= lines, "at most one id per line");
  // Starts one below the first id and ends on numSymbols itself, one past the last, so symbol must
  // cope with ids on both sides of the table.
  for (std::int64_t id = -1; id <= std::min<std::int64_t>(table.numSymbols(), 300); ++id) {
    check(Utf8::isValid(table.symbol(id)), "a symbol is UTF-8");
  }
  for (std::string_view probe : {"<0x00>", "<0xFF>", "\xE2\x96\x81", " ", "<blk>"}) {
    if (auto id = table.id(probe)) check(!table.bytes(*id).empty(), "a listed symbol stands for bytes");
  }
  // The constructor takes any bytes, while fromFile refuses text that is not UTF-8. The two checks
  // together demand that it succeeds exactly when the text is valid.
  try {
    const SherpaSymbolTable fromFile = SherpaSymbolTable::fromFile(file);
    check(Utf8::isValid(text) && fromFile.numSymbols() == table.numSymbols(), "the file reads as its text");
  } catch (const std::system_error&) {
    check(!Utf8::isValid(text), "only a file that is not UTF-8 is refused");
  }
}

void packJson(const fs::path& dir) {
  try {
    const SherpaAsr::Pack pack = SherpaAsr::readPack(dir);
    check(pack.dir == dir && pack.id == dir.filename().string(), "a pack is named after its folder");
    for (const auto& [role, relative] : pack.files) {
      const fs::path path(relative);
      // Both path tests are needed: on Windows "C:x" counts as relative although it has a root
      // name.
      check(!relative.empty() && path.is_relative() && !path.has_root_path(), "a pack file is relative");
      // Comparing whole components refuses "a/../b" but lets a name such as "a..b" through.
      for (const auto& part : path) check(part != "..", "a pack file stays inside its folder");
    }
  } catch (const DomainError& e) {
    check(e.domain() == SherpaAsr::TAG && fuzz::oneLine(e.what()), "a malformed pack.json says why");
  } catch (const nlohmann::json::exception&) {
  }
}

void configJson(const fs::path& file) {
  const std::optional<nlohmann::json> json = MoonshineEngine::readJson(file);
  check(!json || json->is_object(), "a config is an object");
  if (!json) return;
  for (const auto& [key, value] : json->items()) {
    const std::optional<std::int64_t> v = MoonshineEngine::intValue(&value);
    check(!v || value.is_number(), "only numbers are whole numbers");
    // A float such as 96.0 may also yield a whole number, but it is not stored as an integer and
    // so is left out of this equality.
    if (v && value.is_number_integer()) check(*v == value.get<std::int64_t>(), "an integer reads as itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A static initialiser runs on the first input only, so the silent log sink is installed once
  // per process.
  static const bool quiet = (SystemLog::setSinkForTesting([](auto&&...) {}), true);
  (void)quiet;
  const std::span<const std::uint8_t> in(data, size);
  // One file under every name the readers look for.
  const fs::path file = fuzz::writeScratch("pack/pack.json", in);
  tokenizerJson(in, file);
  tokenizerBin(size, file);
  onnxMetadata(file);
  symbolTable(fuzz::text(in), file);
  // The other readers get the file's path; this one gets the folder, so it relies on the name
  // pack.json chosen above.
  packJson(file.parent_path());
  configJson(file);
  return 0;
}
