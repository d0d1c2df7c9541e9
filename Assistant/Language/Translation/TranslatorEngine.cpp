/*
 * Translates a line by cutting it into clauses and running each through an encoder once and a
 * decoder step by step. `open` checks the files, reads the configuration and builds the sessions
 * and tokenizer; the `translate` overloads all lead to `translateLine`, which splits, keeps the
 * time budget and joins what `translateOne` returns. `translateOne` picks one token per step until
 * a stop token, a repetition loop or the length limit ends the clause. One recursive lock covers a
 * whole line, and `close` takes the same lock before it drops the sessions.
 */
#include "Assistant/Language/Translation/TranslatorEngine.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "Assistant/Inference/DomainError.h"
#include "Assistant/Inference/Ort.h"
#include "Assistant/Language/Translation/MtBinReader.h"
#include "Assistant/Language/Translation/MtText.h"
#include "Assistant/Language/Translation/NllbEngine.h"
#include "Assistant/Language/Translation/TranslationClock.h"
#include "Assistant/Inference/OnnxMetadata.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// The clause cutter's stop marks: seven CJK marks, then six ASCII ones.
constexpr std::u16string_view STOP_MARKS = u"\u3002\uFF01\uFF1F\uFF0C\u3001\uFF1B\uFF1A.!?,;:";

// A config value as the file gives it, for the refusal text.
std::string shown(const nlohmann::json& value, std::optional<std::int64_t> asInteger) {
  if (asInteger) return std::to_string(*asInteger);
  if (value.is_number_float()) {
    // Holds the shortest form that reads back as the same double, which needs at most 24
    // characters.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
    if (ec == std::errc()) return std::string(buffer, end);
  }
  return value.dump();
}

}  // namespace

TranslatorEngine::Config TranslatorEngine::Config::parse(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text);
  Config config;
  if (!json.is_object()) return config;
  // The integer a key's number reads as, when it lies in [low, high].
  auto read = [&](const char* key, std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    auto it = json.find(key);
    // A missing key and a value that is not a number are treated alike: the caller keeps the
    // default.
    if (it == json.end() || !it->is_number()) return std::nullopt;
    const std::optional<std::int64_t> value = OnnxMetadata::intValue(&*it);
    // The range is checked on the 64-bit value, before the callers narrow it to 32 bits. A
    // max_length of 5000 is refused with "bad translator_config.json: max_length 5000".
    if (!value || *value < low || *value > high) {
      throw DomainError(TAG, BAD_CONFIG, std::string("bad translator_config.json: ") + key + " " + shown(*it, value));
    }
    return value;
  };
  constexpr std::int64_t ID_LOW = INT32_MIN, ID_HIGH = INT32_MAX;
  if (auto v = read("pad_id", ID_LOW, ID_HIGH)) config.padId = static_cast<std::int32_t>(*v);
  if (auto v = read("eos_id", ID_LOW, ID_HIGH)) config.eosId = static_cast<std::int32_t>(*v);
  if (auto v = read("decoder_start_id", ID_LOW, ID_HIGH)) config.startId = static_cast<std::int32_t>(*v);
  if (auto v = read("max_length", 0, MAX_LENGTH_LIMIT)) config.maxLength = *v;
  return config;
}

std::shared_ptr<TranslatorEngine> TranslatorEngine::open(const fs::path& dir, std::int64_t threads) {
  const fs::path encoderFile = dir / "encoder_model.onnx";
  const fs::path decoderFile = dir / "decoder_model.onnx";
  const fs::path configFile = dir / "translator_config.json";
  const fs::path tokenizerFile = dir / "translator_tokenizer.bin";
  // Checks all four files before anything is loaded, so the failure names the missing path. With
  // the error code, a path that cannot be examined counts as missing instead of raising a
  // filesystem error.
  for (const fs::path* file : {&encoderFile, &decoderFile, &configFile, &tokenizerFile}) {
    std::error_code ec;
    if (!fs::exists(*file, ec)) throw DomainError::noSuchFile(file->string());
  }
  // Parsed before the sessions are created, so a bad configuration fails without the cost of
  // loading two models.
  const Config config = Config::parse(toText(MtBinReader::readFile(configFile)));
  const Instant start = mtNow();
  OnnxSessionPtr encoder = Ort::session(encoderFile.string(), "marian-encoder", threads);
  OnnxSessionPtr decoder = Ort::session(decoderFile.string(), "marian-decoder", threads);
  // The first output of each model is the one used from here on, and `front()` below needs a list
  // that is not empty.
  if (encoder->outputNames().empty() || decoder->outputNames().empty()) {
    throw DomainError(TAG, 1, "model has no outputs");
  }
  std::string encHiddenName = encoder->outputNames().front();
  std::string logitsName = decoder->outputNames().front();
  std::shared_ptr<const MarianTokenizer> tok = MarianTokenizer::load(tokenizerFile);
  LinkLog::note(TAG,
                "open: vocab " + std::to_string(tok->vocabSize()) + ", " + std::to_string(mtMsSince(start)) + " ms");
  return std::shared_ptr<TranslatorEngine>(new TranslatorEngine(
      std::move(encoder), std::move(decoder), std::move(tok), config, std::move(encHiddenName), std::move(logitsName)));
}

TranslatorEngine::TranslatorEngine(OnnxSessionPtr encoder, OnnxSessionPtr decoder,
                                   std::shared_ptr<const MarianTokenizer> tok, Config config, std::string encHiddenName,
                                   std::string logitsName)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      tok_(std::move(tok)),
      config_(config),
      encHiddenName_(std::move(encHiddenName)),
      logitsName_(std::move(logitsName)) {}

std::string TranslatorEngine::translate(const std::optional<std::string>& text) {
  return translateLine(text, std::nullopt, nullptr);
}

std::string TranslatorEngine::translate(const std::optional<std::string>& text,
                                        const std::optional<std::string>& target) {
  return translateLine(text, target, nullptr);
}

std::string TranslatorEngine::translate(const std::optional<std::string>& text,
                                        const std::optional<std::string>& target, TokenCallback& progress) {
  // Holds `progress` by reference, which is enough because the call returns only after the last
  // partial text.
  const Partial partial = [&progress](const std::string& piece) { progress.onToken(piece); };
  return translateLine(text, target, &partial);
}

std::string TranslatorEngine::translate(const std::optional<std::string>& text,
                                        const std::optional<std::string>& target, const Partial& partial) {
  // An empty function becomes a null pointer, so the code below has to test only the pointer and
  // cannot call an empty function.
  return translateLine(text, target, partial ? &partial : nullptr);
}

void TranslatorEngine::close() {
  std::lock_guard guard(lock_);
  encoder_.reset();
  decoder_.reset();
}

std::string TranslatorEngine::translateLine(const std::optional<std::string>& text,
                                            const std::optional<std::string>& target, const Partial* partial) {
  // `translateOne` locks again on the same thread, which is why the mutex must be recursive.
  std::lock_guard guard(lock_);
  if (!text) return "";
  const std::string trimmed = MtText::javaTrim(*text);
  if (trimmed.empty()) return "";
  const std::vector<std::string> clauses = splitClauses(trimmed);
  // A line of one clause goes on as given, not trimmed, and `translateOne` records its time. The
  // budget does not apply to it.
  if (clauses.size() < 2) return translateOne(*text, target, partial);
  std::string out;
  const Instant start = mtNow();
  for (const std::string& clause : clauses) {
    // Checked only between clauses: one that has begun runs to its end, so a line can take longer
    // than the budget.
    if (mtMsSince(start) > BUDGET_MS) {
      LinkLog::note(TAG, "translation budget spent — dropping the tail of a long line");
      break;
    }
    Partial wrapped;
    if (partial) {
      // `before` is a copy of the clauses finished so far, so each partial text shows the line
      // from its start. For the first clause it is empty, and the trim removes the joining space.
      wrapped = [&partial, before = out](const std::string& p) { (*partial)(MtText::javaTrim(before + " " + p)); };
    }
    const std::string piece = translateOne(clause, target, partial ? &wrapped : nullptr);
    // A clause that failed or produced nothing is left out, and the rest of the line still gets
    // translated.
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  // Replaces the times that `translateOne` stored for single clauses with the time of the whole
  // line.
  lastMs_.store(mtMsSince(start), std::memory_order_relaxed);
  return MtText::javaTrim(out);
}

// Lengths are counted in UTF-16 units, and a text of up to 40 stays whole. In a longer one, a
// clause ends at a stop mark from 8 units on, at a space from 40 on, and otherwise at 80. The
// result is never empty.
std::vector<std::string> TranslatorEngine::splitClauses(std::string_view text) {
  const std::u16string units = MtText::units(text);
  if (units.size() <= MAX_CLAUSE_CHARS) return {std::string(text)};
  std::vector<std::string> out;
  std::u16string current;
  auto cut = [&] {
    const std::u16string_view kept = MtText::javaTrim(std::u16string_view(current));
    if (!kept.empty()) out.push_back(MtText::string(kept));
    current.clear();
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    current.push_back(u);
    // The mark itself counts and stays with its clause: "Yes," has 4 units and runs on, while
    // "Hello there," has 12 and is cut.
    if (STOP_MARKS.find(u) != std::u16string_view::npos && current.size() >= MIN_STOP_CLAUSE) {
      cut();
    } else if (u == u' ' && current.size() >= MAX_CLAUSE_CHARS) {
      cut();
    } else if (current.size() >= 2 * MAX_CLAUSE_CHARS) {
      // A hard cut never parts the two halves of a surrogate pair: it waits one unit.
      const bool splitsPair =
          MtText::isHighSurrogate(u) && i + 1 < units.size() && MtText::isLowSurrogate(units[i + 1]);
      if (!splitsPair) cut();
    }
  }
  // Takes what follows the last cut; an empty or blank rest adds nothing.
  cut();
  if (out.empty()) return {std::string(text)};
  return out;
}

// Compares the last block of c tokens with the r - 1 blocks before it, trying short blocks first.
// For the ids S 5 7 5 7 5 7, c = 1 fails because 7 differs from 5, and c = 2 matches three times,
// so the result is 2.
std::size_t TranslatorEngine::loopCycle(std::span<const std::int32_t> ids, std::size_t length) {
  length = std::min(length, ids.size());
  for (std::size_t c = 1; c <= LOOP_MAX_CYCLE; ++c) {
    const std::size_t r = c < 3 ? 3 : 2;
    // The extra 1 keeps the start token out: the lowest index read below is length - c * r, which
    // is then at least 1.
    if (length < c * r + 1) continue;
    bool loops = true;
    for (std::size_t k = 1; k < r && loops; ++k) {
      for (std::size_t j = 0; j < c; ++j) {
        if (ids[length - 1 - j] != ids[length - 1 - j - c * k]) {
          loops = false;
          break;
        }
      }
    }
    if (loops) return c;
  }
  return 0;
}

bool TranslatorEngine::loopingTail(std::span<const std::int32_t> ids, std::size_t length) {
  return loopCycle(ids, length) != 0;
}

std::size_t TranslatorEngine::trimLoop(std::span<const std::int32_t> ids, std::size_t length) {
  const std::size_t c = loopCycle(ids, length);
  if (c == 0) return length;
  length = std::min(length, ids.size());
  // Drops the last block while it equals the one before it. With c = 2, S 5 7 5 7 5 7 shrinks from
  // length 7 to 5 to 3 and keeps S 5 7. The bound keeps the start token out of the comparison.
  while (length >= 2 * c + 1 && std::equal(ids.begin() + static_cast<std::ptrdiff_t>(length - c),
                                           ids.begin() + static_cast<std::ptrdiff_t>(length),
                                           ids.begin() + static_cast<std::ptrdiff_t>(length - 2 * c))) {
    length -= c;
  }
  LinkLog::note(TAG, "translation loop cut to " + std::to_string(length) + " tokens");
  return length;
}

std::string TranslatorEngine::translateOne(const std::string& clause, const std::optional<std::string>& target,
                                           const Partial* partial) {
  std::lock_guard guard(lock_);
  const std::string trimmed = MtText::javaTrim(clause);
  if (trimmed.empty()) return "";
  // After `close` there are no sessions, and the clause gives the empty text.
  if (!encoder_ || !decoder_) return "";
  // With the target "fra", "hello" is encoded as ">>fra<< hello".
  const std::string source = target && !target->empty() ? ">>" + *target + "<< " + trimmed : clause;
  try {
    const Instant start = mtNow();
    const std::vector<std::int32_t> ids = tok_->encode(source);
    const auto n = static_cast<std::int64_t>(ids.size());
    const std::vector<std::int64_t> wideIds(ids.begin(), ids.end());
    // There is one sequence and no padding, so the mask is all ones. The decoder steps below reuse
    // the same mask.
    const std::vector<std::int64_t> ones(ids.size(), 1);
    const OnnxTensor mask = Ort::int64s(ones, {1, n});
    OnnxValues encoded =
        Ort::run(*encoder_, {{"input_ids", Ort::int64s(wideIds, {1, n})}, {"attention_mask", mask}}, {encHiddenName_});
    auto hiddenIt = encoded.find(encHiddenName_);
    // This and the other failures in the block end in the handler below, so the caller sees an
    // empty text and not an exception.
    if (hiddenIt == encoded.end()) throw DomainError(TAG, 2, "Translator error 2");
    const OnnxTensor hidden = hiddenIt->second;

    const auto maxLength = static_cast<std::size_t>(config_.maxLength);
    // One place more than `maxLength`, because position 0 holds the start token. The loop check
    // and the tokenizer work on these 32-bit ids, while the decoder input is built from 64-bit
    // ones.
    std::vector<std::int32_t> buffer(maxLength + 1, 0);
    buffer[0] = config_.startId;
    // The same prefix as the model takes it, grown in step with the buffer.
    std::vector<std::int64_t> prefix;
    prefix.reserve(maxLength + 1);
    prefix.push_back(config_.startId);
    // Allows three output tokens per source token, but at least 16 and at most `maxLength`. With
    // the default of 96, 4 source tokens give 16, 10 give 30 and 50 give 96.
    const auto limit =
        static_cast<std::size_t>(std::min<std::int64_t>(config_.maxLength, std::max<std::int64_t>(16, 3 * n)));
    const std::vector<std::string> wanted{logitsName_};
    // One past the last token to decode; this value stands if the loop runs to the limit without a
    // stop token or a repetition.
    std::size_t end = limit + 1;
    // `step` is both the number of tokens in the prefix and the position the next one takes. A
    // `maxLength` of 0 skips the loop.
    for (std::size_t step = 1; step <= limit;) {
      const OnnxValues inputs{
          {"decoder_input_ids", Ort::int64s(std::span(prefix.data(), step), {1, static_cast<std::int64_t>(step)})},
          {"encoder_hidden_states", hidden},
          {"encoder_attention_mask", mask}};
      OnnxValues decoded = Ort::run(*decoder_, inputs, wanted);
      auto logitsIt = decoded.find(logitsName_);
      if (logitsIt == decoded.end()) throw DomainError(TAG, 3, "Translator error 3");
      const std::int32_t next = NllbEngine::argmaxLastRow(logitsIt->second);
      // The padding id ends the clause just as the end id does. The stop token is not stored, so
      // `end` leaves it out.
      if (next == config_.eosId || next == config_.padId) {
        end = step;
        break;
      }
      buffer[step] = next;
      prefix.push_back(next);
      const std::size_t length = step + 1;
      // Checked after every token, so a loop is caught as soon as its last copy is complete.
      // `length` keeps the unfilled zeros of the buffer out of the comparison.
      if (loopingTail(buffer, length)) {
        end = trimLoop(buffer, length);
        break;
      }
      // The first partial text comes with the seventh token and shows one. A loop cut can still
      // remove recent tokens, for example the last four when a block of two has occurred three
      // times. A standard exception thrown by the callback ends this clause with the empty text.
      if (partial && static_cast<std::int64_t>(length) - 1 > HOLD_BACK) {
        (*partial)(tok_->decode(buffer, 1, static_cast<std::int64_t>(length) - HOLD_BACK));
      }
      step = length;
    }
    // Decodes from position 1 to skip the start token, and includes the tokens held back from the
    // partial texts.
    std::string result = tok_->decode(buffer, 1, static_cast<std::int64_t>(end));
    lastMs_.store(mtMsSince(start), std::memory_order_relaxed);
    return result;
  } catch (const std::exception& e) {
    // Only this clause is lost, and `lastMs_` is not updated here.
    LinkLog::error(TAG, std::string("translate failed: ") + e.what());
    return "";
  }
}

}  // namespace tavro
