// The process's engines behind the assistant's two model seams.
#include "Assistant/Brain/LanguageModel.h"
#include "Assistant/Brain/SpeakerModel.h"
#include "Assistant/Language/QwenEngine.h"
#include "Assistant/Speech/Speaker/SpeakerEmbedder.h"

namespace tavro {

namespace {

// Holds no state of its own: each call goes to the shared engine, so loading or releasing through
// one instance affects every other user of it.
class QwenModel final : public LanguageModel {
 public:
  bool isReady() override { return QwenEngine::shared().isReady(); }
  bool init(const std::string& path) override { return QwenEngine::shared().init(path); }
  bool generate(const std::optional<std::string>& system, const std::string& user,
                const std::vector<std::string>& history, TokenCallback& callback) override {
    return QwenEngine::shared().generate(system, user, history, callback);
  }
  void abort() override { QwenEngine::shared().abort(); }
  void release() override { QwenEngine::shared().release(); }
};

// The same kind of stateless forwarder for speaker embeddings; whatever is loaded belongs to the
// shared embedder.
class EmbedderVoices final : public SpeakerModel {
 public:
  bool isReady() override { return SpeakerEmbedder::shared().isReady(); }
  bool init(const std::string& dir) override { return SpeakerEmbedder::shared().init(dir); }
  std::optional<std::vector<float>> embed(std::span<const float> samples, std::int64_t count) override {
    return SpeakerEmbedder::shared().embed(samples, count);
  }
};

}  // namespace

std::shared_ptr<LanguageModel> LanguageModel::onDevice() {
  // A function-local static is initialised once even when threads race here. It keeps a reference
  // of its own, so callers dropping theirs do not destroy the adapter; freeing the model takes an
  // explicit release().
  static const auto model = std::make_shared<QwenModel>();
  return model;
}

std::shared_ptr<SpeakerModel> SpeakerModel::onDevice() {
  static const auto voices = std::make_shared<EmbedderVoices>();
  return voices;
}

}  // namespace tavro
