#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Assistant/Language/TokenCallback.h"
#include "Assistant/Language/Translation/MarianTokenizer.h"
#include "Assistant/Language/Translation/OnnxFwd.h"

namespace tavro {

// Translates lines for one language pair with a Marian encoder and a decoder without a cache:
// a long line is cut into clauses, each decoded greedily with the whole output prefix run again
// at every step, repetition loops are cut, and the clauses are joined, within 5 s per line.
// Lines are translated one at a time; `close` waits for a line in progress. Never throws from
// `translate`: failures are logged and give the empty text.
class TranslatorEngine final {
 public:
  static constexpr const char* TAG = "Translator";
  static constexpr std::size_t MAX_CLAUSE_CHARS = 40;
  // A stop mark cuts a clause of at least this many units.
  static constexpr std::size_t MIN_STOP_CLAUSE = 8;
  static constexpr std::int64_t BUDGET_MS = 5000;
  static constexpr std::size_t LOOP_MAX_CYCLE = 12;
  static constexpr std::int64_t HOLD_BACK = 6;

  // translator_config.json. A key counts when its value is a JSON number, read as an integer
  // with the fraction dropped; anything else, or a file whose top level is no object, leaves the
  // default. Ids that no 32-bit id holds, and a max_length outside 0…4096, are refused.
  struct Config {
    static constexpr std::int64_t MAX_LENGTH_LIMIT = 4096;
    static constexpr int BAD_CONFIG = 4;

    std::int32_t padId = 65000;
    std::int32_t eosId = 0;
    std::int32_t startId = 65000;
    std::int64_t maxLength = 96;

    // Fails with the JSON parse failure, or with "bad translator_config.json: <key> <value>"
    // (domain "Translator", code 4).
    static Config parse(std::string_view json);
  };

  using Partial = std::function<void(const std::string&)>;

  // Opens the pair folder: encoder_model.onnx, decoder_model.onnx, translator_config.json and
  // translator_tokenizer.bin. A missing file fails as DomainError::noSuchFile(<its path>).
  static std::shared_ptr<TranslatorEngine> open(const std::filesystem::path& dir, std::int64_t threads);

  // The translation of the line; with a target code the text carries the target token
  // ">>code<< ". Partial texts leave out the newest HOLD_BACK tokens.
  std::string translate(const std::optional<std::string>& text);
  std::string translate(const std::optional<std::string>& text, const std::optional<std::string>& target);
  std::string translate(const std::optional<std::string>& text, const std::optional<std::string>& target,
                        TokenCallback& progress);
  std::string translate(const std::optional<std::string>& text, const std::optional<std::string>& target,
                        const Partial& partial);
  // Drops both sessions, after the line in progress; later lines give the empty text.
  void close();
  // Milliseconds of the last completed translation.
  std::int64_t lastMs() const { return lastMs_.load(std::memory_order_relaxed); }
  const Config& config() const { return config_; }

  static std::vector<std::string> splitClauses(std::string_view text);
  // Whether ids[1 ..< length] end in r copies of one block of c tokens (c = 1…12; r = 3 for
  // blocks of one or two tokens, else 2); position 0, the start token, never takes part.
  static bool loopingTail(std::span<const std::int32_t> ids, std::size_t length);
  // The length that keeps one copy of the repeating block, logged; `length` without a loop.
  static std::size_t trimLoop(std::span<const std::int32_t> ids, std::size_t length);

 private:
  TranslatorEngine(OnnxSessionPtr encoder, OnnxSessionPtr decoder, std::shared_ptr<const MarianTokenizer> tok,
                   Config config, std::string encHiddenName, std::string logitsName);

  std::string translateLine(const std::optional<std::string>& text, const std::optional<std::string>& target,
                            const Partial* partial);
  std::string translateOne(const std::string& clause, const std::optional<std::string>& target, const Partial* partial);
  // The smallest repeating block length at the end, or 0.
  static std::size_t loopCycle(std::span<const std::int32_t> ids, std::size_t length);

  OnnxSessionPtr encoder_;
  OnnxSessionPtr decoder_;
  const std::shared_ptr<const MarianTokenizer> tok_;
  const Config config_;
  const std::string encHiddenName_;
  const std::string logitsName_;
  std::recursive_mutex lock_;
  std::atomic<std::int64_t> lastMs_{0};
};

}  // namespace tavro
