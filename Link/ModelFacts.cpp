/*
 * Holds one process-wide set of reader functions and answers queries through them, with a default
 * where a reader is empty.
 */
#include "Link/ModelFacts.h"

#include <mutex>

namespace tavro {

namespace {

std::mutex& factsLock() {
  static std::mutex m;
  return m;
}

ModelFacts& installed() {
  static ModelFacts facts;
  return facts;
}

// Copies the set under the lock; the readers then run with the lock free, so a reader may call
// back into ModelFacts without deadlock.
ModelFacts snapshot() {
  std::lock_guard guard(factsLock());
  return installed();
}

}  // namespace

void ModelFacts::install(ModelFacts facts) {
  std::lock_guard guard(factsLock());
  installed() = std::move(facts);
}

std::vector<std::string> ModelFacts::installedLangs() {
  auto f = snapshot().transcribableLangs;
  return f ? f() : std::vector<std::string>{};
}

std::optional<std::filesystem::path> ModelFacts::languageModel() {
  auto f = snapshot().llmModel;
  return f ? f() : std::nullopt;
}

std::optional<std::filesystem::path> ModelFacts::folder() {
  auto f = snapshot().modelsDir;
  return f ? f() : std::nullopt;
}

std::string ModelFacts::accelerator() {
  auto f = snapshot().backend;
  return f ? f() : std::string("cpu");
}

bool ModelFacts::multilingualTranslator() {
  auto dir = folder();
  if (!dir) return false;
  std::error_code ec;
  // The overload with `ec` does not throw on a file-system error; the answer is then false.
  return std::filesystem::exists(*dir / "mt/multi/encoder_model.onnx", ec);
}

}  // namespace tavro
