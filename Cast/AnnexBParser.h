#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Base/Bytes.h"

namespace tavro {

// Cuts the H.264 Annex B stream of the video port into access units. Bytes come in blocks cut
// anywhere; every unit the bytes complete goes to `onUnit` at once, in stream order, with its
// coded slices, whether one of them is an IDR slice, and the latest parameter sets of the stream.
// It never decodes: it only finds start codes and sorts NAL units by type. Not thread-safe: one
// serial queue feeds it, and `onUnit` runs inside `feed`.
class AnnexBParser final {
 public:
  struct Unit {
    // The coded slices (types 1 and 5), each from its NAL header on, without start code,
    // emulation prevention kept, trailing zero bytes removed.
    std::vector<Bytes> nals;
    bool key = false;
    // The last SPS and PPS seen since the last reset, not necessarily sent with this unit.
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
  };

  // The most `feed` leaves in the buffer; a NAL that grows past it is thrown away.
  static constexpr std::size_t maxBuffered = 8 * 1024 * 1024;

  std::function<void(Unit)> onUnit;

  void feed(const std::uint8_t* data, std::size_t count);
  void feed(const Bytes& block) { feed(block.data(), block.size()); }
  void reset();

 private:
  void finish(std::size_t s, std::size_t e);
  void begin(std::size_t p);
  void emit();

  Bytes buf_;
  std::size_t scan_ = 0;
  std::optional<std::size_t> nalStart_;
  std::vector<Bytes> nals_;
  bool hasVcl_ = false;
  bool key_ = false;
  std::optional<Bytes> sps_;
  std::optional<Bytes> pps_;
};

}  // namespace tavro
