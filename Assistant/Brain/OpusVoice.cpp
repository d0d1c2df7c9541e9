/*
 * Turns Opus packets into 16 kHz samples through a converter that pulls its input. The constructor
 * keeps the first source format the maker accepts; each feed then lends its packet to the
 * converter, which collects it through nextPacket while fill runs. The converter, the skip still
 * owed and the error count carry over between packets, so packets must come in stream order.
 */
#include "Assistant/Brain/OpusVoice.h"

#include <algorithm>
#include <string>

#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {
constexpr const char* TAG = "UlvoLink/Opus";
}

OpusVoice::DecoderError::DecoderError(OpusConverter::Status status)
    : std::runtime_error("no Opus decoder (AudioConverterNew " + std::to_string(status) + ")"), status_(status) {}

OpusVoice::Decoder::Decoder(const OpusConverterMaker& maker) : outBuf_(new std::int16_t[OUT_CAP]) {
  OpusConverter::Status last = -1;
  for (int rate : {16000, 48000}) {
    OpusStreamFormat source{rate, rate / 50, 1};
    OpusConverter::Status status = OpusConverter::OK;
    std::unique_ptr<OpusConverter> conv = maker(source, PcmFormat{RATE, 1}, status);
    if (status == OpusConverter::OK && conv) {
      conv_ = std::move(conv);
      sourceRate_ = rate;
      LinkLog::note(TAG,
                    "decoder: Opus @" + std::to_string(rate) + " Hz -> PCM16 " + std::to_string(RATE) + " Hz mono");
      return;
    }
    last = status;
  }
  throw DecoderError(last);
}

OpusVoice::Decoder::~Decoder() {
  close();
}

void OpusVoice::Decoder::close() {
  conv_.reset();
}

OpusConverter::Status OpusVoice::Decoder::nextPacket(std::span<const std::uint8_t>& packet) {
  // The packet is handed out once per feed; a second request gets NO_MORE_DATA, the status on
  // which feed's loop stops.
  if (!fed_ && !inBuf_.empty()) {
    fed_ = true;
    packet = inBuf_;
    return OpusConverter::OK;
  }
  packet = {};
  return NO_MORE_DATA;
}

std::vector<std::int16_t> OpusVoice::Decoder::feed(std::span<const std::uint8_t> packet) {
  if (!conv_ || packet.empty()) return {};
  inBuf_ = packet;
  fed_ = false;
  // The span borrows the caller's bytes, so it is cleared on every way out, an exception included.
  struct ForgetPacket {
    std::span<const std::uint8_t>& buf;
    ~ForgetPacket() { buf = {}; }
  } forget{inBuf_};

  std::vector<std::int16_t> out;
  while (true) {
    std::uint32_t frames = OUT_CAP;
    const OpusConverter::Status status = conv_->fill(*this, outBuf_.get(), frames);
    if (frames > 0) out.insert(out.end(), outBuf_.get(), outBuf_.get() + frames);
    if (status != OpusConverter::OK && status != NO_MORE_DATA) {
      ++errors_;
      if (errors_ == 1 || errors_ % 100 == 0) {
        LinkLog::error(TAG, "decode failed (" + std::to_string(status) + "), " + std::to_string(errors_) + " so far");
      }
      break;
    }
    // A buffer that came back full may have more behind it.
    if (status == NO_MORE_DATA || frames < OUT_CAP) break;
  }

  if (skip_ > 0 && !out.empty()) {
    // The skip starts at 3840 * 16000 / 48000 = 1280 samples: at 320 per packet the first four
    // feeds return nothing.
    const int drop = std::min<int>(skip_, static_cast<int>(out.size()));
    out.erase(out.begin(), out.begin() + drop);
    skip_ -= drop;
  }
  return out;
}

}  // namespace tavro
