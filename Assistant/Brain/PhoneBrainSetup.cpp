// The assistant as the app's default, and what the session learns from the models folder.
#include <system_error>

#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Language/Accel.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Models/PhoneModels.h"
#include "Link/ModelFacts.h"

namespace tavro {

namespace {

// The first file of the engine's candidate order that is installed: a regular file with content.
std::optional<std::filesystem::path> installedLanguageModel() {
  const std::filesystem::path dir = PhoneModels::dir();
  for (const std::string& name : QwenEngine::modelCandidates()) {
    std::error_code ec;
    const std::filesystem::path file = dir / name;
    if (std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > 0 && !ec) return file;
  }
  return std::nullopt;
}

}  // namespace

void PhoneBrain::installAsDefault() {
  ModelFacts facts;
  facts.transcribableLangs = [] { return AsrRouter::transcribableLanguages(); };
  facts.llmModel = installedLanguageModel;
  facts.modelsDir = []() -> std::optional<std::filesystem::path> { return PhoneModels::dir(); };
  facts.backend = [] { return Accel::decide(); };
  ModelFacts::install(std::move(facts));
  CompanionBrain::setFactory([](Send out) -> std::shared_ptr<CompanionBrain> { return make(std::move(out)); });
}

}  // namespace tavro
