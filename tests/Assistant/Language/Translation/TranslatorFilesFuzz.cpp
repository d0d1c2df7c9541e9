// Outside input: the files of a translator pack and the language model's MODEL file, which come
// from a download or a user's copy. Every input is read as each: the MTOK and NTOK tokenizer
// files through their loaders and through MtBinReader's text lists, translator_config.json and
// MODEL. Each reader throws only its documented failures; a tokenizer it accepts is no larger
// than its bytes can hold, encodes any text to ids ending in its end id and decodes any ids to
// well-formed UTF-8; a config keeps its ids and length in range.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Language/Translation/MarianTokenizer.h"
#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/NllbTokenizer.h"
#include "Assistant/Language/Translation/TokenizerRecords.h"
#include "Assistant/Language/Translation/TranslatorEngine.h"
#include "Assistant/Language/Utf8.h"
#include "Base/Utf8.h"
#include "FuzzSupport.h"
#include "Platform/Storage/AppPaths.h"
#include "Platform/System/SystemLog.h"

namespace {

using namespace tavro;
using fuzz::check;
namespace fs = std::filesystem;

// Texts to encode: ordinary words, white space only, other scripts, a surrogate pair, and a piece
// of the input itself.
std::vector<std::string> samples(std::string_view input) {
  // Cutting at 64 bytes can split a multi-byte character, so the last sample may be ill-formed
  // UTF-8 even when the input is valid. For shorter input substr takes what there is.
  return {"Hello world, how are you?",     " \t\n ", "", "日本語のテキスト", "\xF0\x9F\x98\x80 ok", "\xFF\xFE bad",
          std::string(input.substr(0, 64))};
}

// Holds ids just outside the vocabulary and at the ends of the 32-bit range, then real ones from 0
// up. A vocabulary of 5 gives 4 + 5 = 9 ids; the cap of 300 keeps runs short for large ones.
std::vector<std::int32_t> probeIds(std::int64_t vocab) {
  std::vector<std::int32_t> ids{-1, INT32_MIN, INT32_MAX, static_cast<std::int32_t>(vocab)};
  for (std::int64_t id = 0; id < std::min<std::int64_t>(vocab, 300); ++id) ids.push_back(static_cast<std::int32_t>(id));
  return ids;
}

// Returning early after a checked failure is the normal end for most inputs; the encoding and
// decoding checks apply only to a file the loader accepted.
void marian(std::size_t size, std::string_view input, const fs::path& file) {
  std::shared_ptr<const MarianTokenizer> tok;
  try {
    tok = MarianTokenizer::load(file);
  } catch (const MtBinReader::Failure& f) {
    check(f.position() >= 0 && static_cast<std::size_t>(f.position()) <= size, "a truncation lies inside the file");
    return;
  } catch (const DomainError& e) {
    check(e.domain() == MarianTokenizer::DOMAIN, "only the magic is the tokenizer's own refusal");
    return;
  }
  // This bounds what a small file can make the loader allocate: 100 bytes can give at most 50
  // texts, whatever count the file claims.
  check(tok->vocabSize() <= static_cast<std::int64_t>(size / 2), "every vocabulary text takes two bytes or more");
  for (const std::string& text : samples(input)) {
    const std::vector<std::int32_t> ids = tok->encode(text);
    // Holds for the empty and the ill-formed samples too, so callers can rely on at least one id.
    check(!ids.empty() && ids.back() == MarianTokenizer::EOS_ID, "an encoding ends in the end id");
    check(Utf8::isValid(tok->decode(ids, 0, static_cast<std::int64_t>(ids.size()))), "decoded text is UTF-8");
  }
  const auto ids = probeIds(tok->vocabSize());
  // The range goes past both ends of the list, which has at most 304 ids, so decode has to bound
  // it itself.
  check(Utf8::isValid(tok->decode(ids, -5, 1 << 20)), "any ids decode to UTF-8");
}

// Follows the same path as the Marian check, with two differences: encoding takes a language, and
// the end id is asked of the loaded tokenizer instead of being a constant.
void nllb(std::size_t size, std::string_view input, const fs::path& file) {
  std::shared_ptr<const NllbTokenizer> tok;
  try {
    tok = NllbTokenizer::load(file);
  } catch (const MtBinReader::Failure& f) {
    check(f.position() >= 0 && static_cast<std::size_t>(f.position()) <= size, "a truncation lies inside the file");
    return;
  } catch (const DomainError& e) {
    check(e.domain() == NllbTokenizer::TAG, "only the magic is the tokenizer's own refusal");
    return;
  }
  check(tok->vocabSize() <= static_cast<std::int64_t>(size / 2), "every vocabulary text takes two bytes or more");
  const std::set<std::string> languages = tok->languages();
  // A 60-byte file can therefore name at most 10 languages.
  check(languages.size() <= size / 6, "every language record takes six bytes or more");
  // Covers no language, a code the file may not contain, and below it one taken from the file's
  // own table.
  std::vector<std::optional<std::string>> langs{std::nullopt, "eng_Latn"};
  if (!languages.empty()) langs.push_back(*languages.begin());
  for (const std::string& text : samples(input)) {
    for (const auto& lang : langs) {
      const std::vector<std::int32_t> ids = tok->encode(text, lang);
      check(!ids.empty() && ids.back() == tok->eos(), "an encoding ends in the end id");
      for (const std::string& piece : tok->segment(text)) check(Utf8::isValid(piece), "a piece is UTF-8");
      check(Utf8::isValid(tok->decode(ids, static_cast<std::int64_t>(ids.size()))), "decoded text is UTF-8");
    }
  }
  const auto ids = probeIds(tok->vocabSize());
  check(Utf8::isValid(tok->decode(ids, 1 << 20)), "any ids decode to UTF-8");
}

// The text lists both tokenizer files end with, read straight from the bytes.
void textList(std::span<const std::uint8_t> data) {
  // The reader gets its own copy of the bytes, so the fuzzer's buffer is left alone.
  MtBinReader r(Bytes(data.begin(), data.end()));
  try {
    // The count is whatever the input says, negative or huge. A negative one cannot pass by giving
    // an empty list, since the size is compared with it below.
    const std::int64_t count = r.intValue();
    const std::int64_t before = r.at();
    // The inner try handles failures in the list, so the outer handler sees only a count that
    // could not be read, for which the position must be 0.
    try {
      const std::vector<std::u16string> texts = readTexts(r, count);
      check(static_cast<std::int64_t>(texts.size()) == count, "as many texts as counted");
      check(r.at() - before >= 2 * count && r.remaining() >= 0, "each text took its length and bytes");
    } catch (const MtBinReader::Failure& f) {
      check(f.position() >= before && f.position() <= static_cast<std::int64_t>(data.size()),
            "a truncation lies inside the list");
      // The reader may stop before the reported position but never beyond it.
      check(r.at() <= f.position(), "a failed read does not move past where it failed");
    }
  } catch (const MtBinReader::Failure& f) {
    check(f.position() == 0 && r.at() == 0, "a count that does not fit fails at the start");
  }
}

// Malformed JSON may throw the library's own exception and needs no further check. A well-formed
// document with a value out of range must give the engine's own error instead.
void config(std::string_view text) {
  try {
    const TranslatorEngine::Config c = TranslatorEngine::Config::parse(text);
    check(c.maxLength >= 0 && c.maxLength <= TranslatorEngine::Config::MAX_LENGTH_LIMIT, "max_length is in range");
  } catch (const nlohmann::json::exception&) {
  } catch (const DomainError& e) {
    check(e.domain() == TranslatorEngine::TAG && e.code() == TranslatorEngine::Config::BAD_CONFIG &&
              fuzz::oneLine(e.what()),
          "a refused config names its key in one line");
  }
}

void modelOverride(std::span<const std::uint8_t> data) {
  // Worked out once, on the first input. The root has to be redirected before that, or the file
  // would be written to the real application folder.
  static const fs::path file = QwenEngine::modelOverride();
  fs::create_directories(file.parent_path());
  {
    // The inner block closes the stream, which flushes it before the file is read back. Truncating
    // removes what a longer earlier input left behind.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::optional<std::string> name = QwenEngine::readModelOverride();
  // Having no override is a valid answer for any input.
  if (!name) return;
  check(!name->empty() && name->find('\n') == std::string::npos && Utf8::isValid(*name) && Utf8::trim(*name) == *name,
        "the override is one trimmed line of UTF-8");
  check(fuzz::text(data).find(*name) != std::string_view::npos, "the override is a line of the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A static initializer runs on the first input only. It silences the log and moves the
  // application root into the scratch folder before any reader asks for a path.
  static const bool once = [] {
    SystemLog::setSinkForTesting([](auto&&...) {});
    AppPaths::overrideRoot(fuzz::scratch() / "home");
    return true;
  }();
  (void)once;
  const std::span<const std::uint8_t> in(data, size);
  // Both tokenizer loaders read this one file, so each also meets data meant for the other.
  const fs::path file = fuzz::writeScratch("translator_tokenizer.bin", in);
  marian(size, fuzz::text(in), file);
  nllb(size, fuzz::text(in), file);
  textList(in);
  config(fuzz::text(in));
  modelOverride(in);
  return 0;
}
