/*
 * Stands in for a real Opus decoder with a replaceable function, and records what was asked of it.
 * The codec, its makers and their converters share one mutex-guarded state, so settings changed on
 * the codec reach converters already made, and makers stay usable after the codec is gone.
 */
#include "Platform/Audio/ScriptedOpusCodec.h"

namespace tavro {

struct ScriptedOpusCodec::State {
  mutable std::mutex mutex;
  std::map<int, OpusConverter::Status> refused;
  Decode decode;
  std::vector<int> asked;
  int decoded = 0;
};

namespace {

class ScriptedConverter final : public OpusConverter {
 public:
  explicit ScriptedConverter(std::shared_ptr<ScriptedOpusCodec::State> state) : state_(std::move(state)) {}

 protected:
  Status decodePacket(std::span<const std::uint8_t> packet, std::vector<std::int16_t>& pcm) override;

 private:
  std::shared_ptr<ScriptedOpusCodec::State> state_;
};

}  // namespace

OpusConverter::Status ScriptedConverter::decodePacket(std::span<const std::uint8_t> packet,
                                                      std::vector<std::int16_t>& pcm) {
  ScriptedOpusCodec::Decode decode;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->decoded;
    // Copied under the lock and called outside it, so the function may itself use the codec
    // without deadlock. The packet is counted beforehand, so failed decodes count too.
    decode = state_->decode;
  }
  pcm.clear();
  return decode(packet, pcm);
}

ScriptedOpusCodec::ScriptedOpusCodec() : state_(std::make_shared<State>()) {
  state_->decode = [](std::span<const std::uint8_t> packet, std::vector<std::int16_t>& pcm) {
    // By default each byte becomes 160 samples of its own value: a packet of 3 and 7 gives 160
    // threes, then 160 sevens.
    for (std::uint8_t b : packet) pcm.insert(pcm.end(), 160, static_cast<std::int16_t>(b));
    return OpusConverter::OK;
  };
}

void ScriptedOpusCodec::refuseRate(int sourceRate, OpusConverter::Status status) {
  std::lock_guard lock(state_->mutex);
  // A second refusal of the same rate replaces the first status. Converters already made are not
  // affected.
  state_->refused[sourceRate] = status;
}

void ScriptedOpusCodec::setDecode(Decode decode) {
  std::lock_guard lock(state_->mutex);
  state_->decode = std::move(decode);
}

OpusConverterMaker ScriptedOpusCodec::maker() const {
  std::shared_ptr<State> state = state_;
  return [state](const OpusStreamFormat& source, const PcmFormat&,
                 OpusConverter::Status& status) -> std::unique_ptr<OpusConverter> {
    std::lock_guard lock(state->mutex);
    // Recorded before the refusal check, so the list includes refused rates, in order and with
    // repeats.
    state->asked.push_back(source.sampleRate);
    if (auto it = state->refused.find(source.sampleRate); it != state->refused.end()) {
      status = it->second;
      return nullptr;
    }
    status = OpusConverter::OK;
    return std::make_unique<ScriptedConverter>(state);
  };
}

std::vector<int> ScriptedOpusCodec::ratesAsked() const {
  std::lock_guard lock(state_->mutex);
  return state_->asked;
}

int ScriptedOpusCodec::packetsDecoded() const {
  std::lock_guard lock(state_->mutex);
  return state_->decoded;
}

}  // namespace tavro
