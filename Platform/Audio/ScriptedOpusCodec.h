#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Audio/OpusConverter.h"

namespace tavro {

// A stand-in for the Opus decoder behind the same converter operations, for what a real stream
// cannot be made to do: converters that cannot be made at some rates, packets that decode to an
// exact number of samples or fail with a chosen status.
class ScriptedOpusCodec final {
 public:
  // What one packet decodes to: its samples, or a failure status.
  using Decode =
      std::function<OpusConverter::Status(std::span<const std::uint8_t> packet, std::vector<std::int16_t>& pcm)>;

  ScriptedOpusCodec();

  // The maker refuses a converter for this source rate with `status`.
  void refuseRate(int sourceRate, OpusConverter::Status status);
  // How packets decode; by default each byte of a packet becomes 160 samples of that value.
  void setDecode(Decode decode);

  OpusConverterMaker maker() const;

  // The source rates converters were asked for, in order.
  std::vector<int> ratesAsked() const;
  // Packets decoded by every converter made so far.
  int packetsDecoded() const;

  struct State;  // shared with the converters it makes

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavro
