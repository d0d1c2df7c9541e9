#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// What the sequence parameter set says about the picture size, frame cropping applied.
struct SpsFacts {
  int id = 0;
  int profileIdc = 0;
  int levelIdc = 0;
  int chromaFormatIdc = 1;
  int codedWidth = 0;   // whole macroblocks
  int codedHeight = 0;  // whole macroblocks (or field pairs)
  int width = 0;        // after cropping
  int height = 0;
};

// Reads an SPS NAL unit (header byte included, emulation prevention in place); none when it is
// not an SPS, is cut short, or describes no picture.
std::optional<SpsFacts> parseSps(const Bytes& sps);

// The ids a PPS NAL unit opens with: its own and the SPS it refers to.
struct PpsIds {
  int id = 0;
  int spsId = 0;
};
std::optional<PpsIds> parsePpsIds(const Bytes& pps);

// The format of an H.264 stream: its parameter sets, the length of the NAL prefixes of its
// samples and the picture size; immutable once made. Stands for the platform's video format
// description.
class VideoFormatDescription final {
 public:
  struct Dimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  // A format from one SPS and one PPS (each with its header byte, without start code) for samples
  // whose NAL units carry big-endian length prefixes of `nalLengthSize` bytes (1, 2 or 4). None
  // when the sets do not parse, the PPS names another SPS, or the H.264 decoder does not open
  // with the avcC record built from the two; `why` then says which.
  static std::shared_ptr<const VideoFormatDescription> fromH264ParameterSets(const Bytes& sps, const Bytes& pps,
                                                                             int nalLengthSize,
                                                                             std::string* why = nullptr);

  Dimensions dimensions() const { return dims_; }
  const Bytes& sps() const { return sps_; }
  const Bytes& pps() const { return pps_; }
  int nalLengthSize() const { return lengthSize_; }
  // The avcC decoder configuration record (ISO 14496-15) of the two sets.
  const Bytes& avcC() const { return avcC_; }

  // The avcC record of an SPS and PPS with the given prefix length.
  static Bytes makeAvcC(const Bytes& sps, const Bytes& pps, int nalLengthSize);

 private:
  VideoFormatDescription() = default;
  Bytes sps_, pps_, avcC_;
  int lengthSize_ = 4;
  Dimensions dims_;
};

}  // namespace tavro
