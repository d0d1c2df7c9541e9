#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// What the session tells the glasses about the phone's models and where its language model
// runs. The catalogue and the language engine live above the link; they install their readers
// here at start (`install`). Until then the phone has no recogniser, no language model, no
// models folder and runs on the CPU.
struct ModelFacts {
  // The download service posts this on the main queue whenever it publishes progress.
  static constexpr const char* PROGRESS_NOTIFICATION = "com.kestrova.tavro.MODELS_PROGRESS";

  // Languages with an installed recogniser, sorted, without duplicates.
  std::function<std::vector<std::string>()> transcribableLangs;
  // The language-model file to load, or none.
  std::function<std::optional<std::filesystem::path>()> llmModel;
  // The models folder, the root of every model path.
  std::function<std::optional<std::filesystem::path>()> modelsDir;
  // "gpu" or "cpu": where the language model is to run.
  std::function<std::string()> backend;

  // Readers left empty keep the stand-in answer.
  static void install(ModelFacts facts);

  static std::vector<std::string> installedLangs();
  static std::optional<std::filesystem::path> languageModel();
  static std::optional<std::filesystem::path> folder();
  static std::string accelerator();
  // Whether the multilingual translator is installed ("mt/multi/encoder_model.onnx").
  static bool multilingualTranslator();
};

}  // namespace tavro
