/*
 * Turns a raw H.264 SPS and PPS pair into a checked format description holding the sets, their
 * avcC record and the cropped picture size. fromH264ParameterSets drives it: the two parsers read
 * just enough to learn the size and that the PPS refers to this SPS, makeAvcC packs both sets, and
 * a trial opening of the decoder has the last word. The parsers share a bit reader whose error
 * state is sticky, so they read on through short input and test it before they return any facts.
 */
#include "Platform/Video/VideoFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Platform/Video/H264Decompression.h"
#include "Platform/Video/NalUnits.h"

namespace tavro {

namespace {

// Bits of a NAL unit's RBSP.
class RbspReader {
 public:
  // The parsers read their first field at once, so the bytes from rbspOf must begin after the NAL
  // header.
  explicit RbspReader(const Bytes& nal) : rbsp_(rbspOf(nal)) {}
  bool ok() const { return ok_; }
  unsigned bit() {
    if (at_ >= rbsp_.size() * 8) {
      // Past the end every read gives 0 and ok_ stays false, so a zero may be data or exhaustion
      // until ok() is asked.
      ok_ = false;
      return 0;
    }
    unsigned b = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1u;
    ++at_;
    return b;
  }
  unsigned bits(int n) {
    unsigned v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  // Exp-Golomb codes longer than 32 bits do not occur in a valid SPS.
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    // The loop has already eaten the 1 that ends the zeros. For 00101, zeros is 2 and the two bits
    // left are 01, giving 3 + 1 = 4. With at most 31 zeros the result still fits 32 bits.
    return static_cast<std::uint32_t>((1ull << zeros) - 1 + bits(zeros));
  }
  std::int32_t se() {
    std::uint32_t k = ue();
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  Bytes rbsp_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// False when a step lies outside -128..127, as no valid SPS has one.
bool skipScalingList(RbspReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    // Once next is 0 the list carries no more deltas, and reading one would eat bits of the next
    // field. From the start value 8, a delta of -8 does this at once.
    if (next != 0) {
      const std::int32_t delta = r.se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

bool highProfile(int profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
  }
}

}  // namespace

std::optional<SpsFacts> parseSps(const Bytes& sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  RbspReader r(sps);
  SpsFacts f;
  f.profileIdc = static_cast<int>(r.bits(8));
  r.bits(8);  // constraint flags
  f.levelIdc = static_cast<int>(r.bits(8));
  // An early end of data yields id 0 here and passes; the ok() test after the cropping fields
  // catches it.
  const std::uint32_t id = r.ue();
  if (id > 31) return std::nullopt;
  f.id = static_cast<int>(id);
  bool separateColourPlanes = false;
  if (highProfile(f.profileIdc)) {
    const std::uint32_t chroma = r.ue();  // checked before it becomes an int
    if (chroma > 3) return std::nullopt;
    f.chromaFormatIdc = static_cast<int>(chroma);
    if (f.chromaFormatIdc == 3) separateColourPlanes = r.bit() != 0;
    if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths minus 8
    r.bit();                                            // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {                                      // seq_scaling_matrix_present_flag
      const int lists = f.chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.ok(); ++i) {
        // Each list has its own presence bit. The first six hold 16 entries, the later ones 64; a
        // wrong size would shift every field after them.
        if (r.bit() && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
  const std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    if (r.ue() > 12) return std::nullopt;
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  } else if (pocType != 2) {
    return std::nullopt;
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t widthMbs = r.ue() + 1;
  const std::uint32_t heightMapUnits = r.ue() + 1;
  const bool frameMbsOnly = r.bit() != 0;
  if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                     // direct_8x8_inference_flag
  std::uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bit()) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  // Catches any read past the end so far, and bounds the sizes before they become ints: 1024
  // macroblocks are 16384 samples, doubled in height when fields are allowed.
  if (!r.ok() || widthMbs > 1024 || heightMapUnits > 1024) return std::nullopt;

  // Separately coded colour planes crop like monochrome, in single luma samples.
  const int chromaArrayType = separateColourPlanes ? 0 : f.chromaFormatIdc;
  const int subWidthC = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
  const int subHeightC = chromaArrayType == 1 ? 2 : 1;
  const int cropUnitX = chromaArrayType == 0 ? 1 : subWidthC;
  // Crop offsets count chroma rows, doubled when fields are allowed. For 4:2:0 frames, 68 map
  // units make 1088 rows, and a bottom crop of 4 in units of 2 leaves 1080.
  const int cropUnitY = (frameMbsOnly ? 1 : 2) * (chromaArrayType == 0 ? 1 : subHeightC);
  f.codedWidth = static_cast<int>(widthMbs * 16);
  f.codedHeight = static_cast<int>((frameMbsOnly ? 1 : 2) * heightMapUnits * 16);
  const long long w = f.codedWidth - static_cast<long long>(cropUnitX) * (cropLeft + cropRight);
  const long long h = f.codedHeight - static_cast<long long>(cropUnitY) * (cropTop + cropBottom);
  if (w <= 0 || h <= 0) return std::nullopt;
  f.width = static_cast<int>(w);
  f.height = static_cast<int>(h);
  return f;
}

std::optional<PpsIds> parsePpsIds(const Bytes& pps) {
  if (pps.size() < 2 || (pps[0] & 0x1F) != 8) return std::nullopt;
  RbspReader r(pps);
  const std::uint32_t id = r.ue();
  const std::uint32_t spsId = r.ue();
  // Only the two leading ids are read; the rest of the PPS is left to the decoder.
  if (!r.ok() || id > 255 || spsId > 31) return std::nullopt;
  return PpsIds{static_cast<int>(id), static_cast<int>(spsId)};
}

Bytes VideoFormatDescription::makeAvcC(const Bytes& sps, const Bytes& pps, int nalLengthSize) {
  Bytes out;
  out.push_back(1);  // configurationVersion
  out.push_back(sps.size() > 1 ? sps[1] : 0);
  out.push_back(sps.size() > 2 ? sps[2] : 0);
  out.push_back(sps.size() > 3 ? sps[3] : 0);
  // The low two bits hold the length size minus one under six set bits, so 4 gives 0xFF.
  out.push_back(static_cast<std::uint8_t>(0xFC | ((nalLengthSize - 1) & 3)));
  out.push_back(0xE1);  // one SPS
  // The length field has 16 bits, so a longer set would be cut short here; fromH264ParameterSets
  // refuses those first.
  appendBE(out, static_cast<std::uint16_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  appendBE(out, static_cast<std::uint16_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

std::shared_ptr<const VideoFormatDescription> VideoFormatDescription::fromH264ParameterSets(const Bytes& sps,
                                                                                            const Bytes& pps,
                                                                                            int nalLengthSize,
                                                                                            std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return nullptr;
  };
  // 3 would fit the two-bit field of the avcC record but is refused.
  if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) return fail("bad NAL length size");
  if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) return fail("parameter set too long");
  auto facts = parseSps(sps);
  if (!facts) return fail("the sequence parameter set does not parse");
  auto ids = parsePpsIds(pps);
  if (!ids) return fail("the picture parameter set does not parse");
  // Both sets can parse and still not belong together, for instance when a stream carries several
  // SPS ids.
  if (ids->spsId != facts->id) return fail("the picture parameter set belongs to another sequence parameter set");
  std::shared_ptr<VideoFormatDescription> f(new VideoFormatDescription());
  f->sps_ = sps;
  f->pps_ = pps;
  f->lengthSize_ = nalLengthSize;
  f->avcC_ = makeAvcC(sps, pps, nalLengthSize);
  f->dims_ = {facts->width, facts->height};
  // The decoder is the judge of the rest: the PPS and what our reading of the SPS skips.
  std::string opened;
  if (!H264Decompression::opens(f->avcC_, &opened)) return fail("the decoder does not open: " + opened);
  return f;
}

}  // namespace tavro
