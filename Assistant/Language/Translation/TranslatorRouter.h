#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Assistant/Language/Translation/NllbEngine.h"
#include "Assistant/Language/Translation/TranslatorEngine.h"

namespace tavro {

// The one entry through which the assistant translates a line: the Marian model of exactly the
// language pair when its folder mt/<src>-<dst> is installed, else the multilingual model of
// mt/multi with both codes mapped, else nothing. Keeps one pair engine and the multilingual
// engine open between lines and remembers the last pair failure. Callable from any thread; a
// caller waits while a model loads. Lock order: the router's lock, then an engine's.
class TranslatorRouter final {
 public:
  static constexpr const char* TAG = "TranslatorRouter";
  // Intra-op threads of a pair engine unless MT_THREADS says otherwise.
  static constexpr std::int64_t DEFAULT_THREADS = 2;
  // The longest pair key that may become a folder name: two codes of the recogniser's longest
  // plain code and the hyphen.
  static constexpr std::size_t MAX_KEY = 33;

  // "<src>-<dst>", both lowercased; none when a code is absent or empty or the two are equal.
  static std::optional<std::string> pair(const std::optional<std::string>& src, const std::optional<std::string>& dst);
  // The engine's text (possibly empty), or none when no installed model takes the pair.
  static std::optional<std::string> translate(const std::optional<std::string>& src,
                                              const std::optional<std::string>& dst, const std::string& text);
  // The multilingual engine, opened on the first call after start or release; null when it is
  // missing or failed to open (then not tried again before `release`).
  static std::shared_ptr<NllbEngine> multilingual();
  // Closes both engines, each after its line in progress, and lets the multilingual model be
  // tried again.
  static void release();
  // Opens or switches to the pair engine; the multilingual model is not consulted.
  static bool available(const std::optional<std::string>& src, const std::optional<std::string>& dst);
  // The text of the last failure to provide a pair engine.
  static std::optional<std::string> failureReason();

  // The steps behind the operations above.
  static std::shared_ptr<TranslatorEngine> open(const std::optional<std::string>& key);
  static std::filesystem::path mtRoot();
  static std::optional<std::filesystem::path> multiDir();
  // The pair's folder when the key may name a folder (ASCII letters, digits, "-" and "_", at
  // most MAX_KEY units) and the pair is installed.
  static std::optional<std::filesystem::path> modelDir(const std::optional<std::string>& key);
  // The first non-empty line of MT_THREADS, trimmed, as a decimal integer with an optional
  // sign; none when it does not parse or does not fit in 64 bits.
  static std::optional<std::int64_t> parseThreads(std::string_view text);

  // Tests: closes both engines and forgets every field, the failure text included.
  static void resetForTesting();

 private:
  static std::int64_t pairThreads();
};

}  // namespace tavro
