#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Assistant/Speech/Transcriber.h"

namespace tavro {

// The engines stay out of this header, and with them ONNX Runtime and JSON: every client of the
// router includes it.
class MoonshineEngine;
class WhisperEngine;

// Turns a language code into an open recogniser: the installed provider of model packs first,
// then a Moonshine folder, then a Whisper pack. Keeps at most one recogniser open through
// `openAny`, reuses it while the language stays, and keeps the text of the last failure.
class AsrRouter final {
 public:
  static constexpr const char* TAG = "AsrRouter";
  // The longest language code that may become part of a model path.
  static constexpr std::size_t MAX_CODE = 16;

  // A family of model packs that can open a recogniser for a language.
  class Provider {
   public:
    virtual ~Provider() = default;
    virtual bool has(const std::string& lang) = 0;
    // An open engine for the code, reused by the provider while the language stays.
    virtual std::shared_ptr<Transcriber> open(const std::string& lang) = 0;
    virtual std::vector<std::string> languages() = 0;
    // Closes the provider's open engine, if any.
    virtual void release() = 0;
  };

  static const std::set<std::string>& SUPPORTED();

  static void setProvider(std::shared_ptr<Provider> provider);
  // The language to recognise in: the code lowercased, or for no code or "auto" the first
  // installed Moonshine language ("en" first).
  static std::string resolve(const std::optional<std::string>& lang);
  static std::shared_ptr<Transcriber> openAny(const std::optional<std::string>& lang);
  static std::optional<std::string> failureReason();
  // Closes the Moonshine and Whisper engines; the provider's engine stays open. True when one
  // of the two was open.
  static bool release();
  static void resetDetection();

  // The Moonshine folder of the code (used as given), or absent.
  static std::optional<std::filesystem::path> modelDir(const std::string& lang);
  // Opens or reuses the Moonshine engine only.
  static std::shared_ptr<MoonshineEngine> open(const std::optional<std::string>& lang);
  static std::vector<std::string> allLanguages();
  static std::vector<std::string> installedLanguages();
  static std::vector<std::string> downloadableLanguages();
  static bool isReady();
  static std::vector<std::string> transcribableLanguages();
  static void noteDetected(const std::optional<std::string>& lang, bool flag);
  static std::optional<std::string> effectiveLang(const std::optional<std::string>& lang);
  static bool useMoonshine(const std::optional<std::string>& lang);
  static void init();
  static void initialize() { init(); }

  // Whether a lowercased code may become part of a path: 1 to 16 ASCII letters, digits, "-"
  // and "_".
  static bool isPlainCode(const std::string& code);

  // Closes the engines and forgets every field, the provider included.
  static void resetForTesting();

 private:
  static std::optional<std::filesystem::path> whisperDir(const std::string& lang);
  static void closeMoonshine();
  static void closeWhisper();
  static std::shared_ptr<Provider> currentProvider();
};

}  // namespace tavro
