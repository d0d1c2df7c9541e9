// The assistant as the app's default, and what the session learns of the models.
#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Language/Accel.h"
#include "Assistant/Models/PhoneModels.h"
#include "Link/ModelFacts.h"

namespace tavro {

void PhoneBrain::installAsDefault() {
  ModelFacts facts;
  facts.transcribableLangs = [] { return PhoneModels::transcribableLangs(); };
  facts.llmModel = [] { return PhoneModels::llmModel(); };
  facts.modelsDir = []() -> std::optional<std::filesystem::path> { return PhoneModels::dir(); };
  facts.backend = [] { return Accel::decide(); };
  ModelFacts::install(std::move(facts));
  CompanionBrain::setFactory([](Send out) -> std::shared_ptr<CompanionBrain> { return make(std::move(out)); });
}

}  // namespace tavro
