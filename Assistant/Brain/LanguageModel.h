#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Language/TokenCallback.h"

namespace tavro {

// What the assistant needs of the on-device language model: whether one is loaded, a load, one
// streamed answer at a time, stopping that answer, and freeing the model. The process's engine
// stands behind `onDevice`; tests put a scripted model in its place.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;

  virtual bool isReady() = 0;
  // Loads the model file unless a model is loaded; true when one is ready afterwards.
  virtual bool init(const std::string& path) = 0;
  // Streams one answer to `callback` on the calling thread; returns when it is complete or stopped.
  // False when the model made no answer and `callback` got a fixed text saying so instead.
  virtual bool generate(const std::optional<std::string>& system, const std::string& user,
                        const std::vector<std::string>& history, TokenCallback& callback) = 0;
  // Makes the running answer stop soon; returns at once.
  virtual void abort() = 0;
  // Frees the model once no answer runs; nothing when none is loaded.
  virtual void release() = 0;

  // The process's one language-model engine (`QwenEngine::shared()`).
  static std::shared_ptr<LanguageModel> onDevice();
};

}  // namespace tavro
