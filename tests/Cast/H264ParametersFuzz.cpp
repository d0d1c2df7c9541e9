// Outside input from the glasses: the SPS and PPS at the head of their video stream, read for the
// picture size and turned into the decoder's format. The input is a length byte for the SPS, a
// byte picking the NAL prefix length, the SPS, then the PPS. An SPS that reads describes a picture
// inside its whole macroblocks; a format made from the two has the SPS's picture size and the
// avcC record of exactly those sets; a refusal says why in one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Platform/Video/VideoFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro;
  using fuzz::check;
  if (size < 2) return 0;
  const std::size_t spsLength = std::min<std::size_t>(data[0], size - 2);
  const int lengthSize = 1 + data[1] % 4;  // 3 is no prefix length
  const Bytes sps(data + 2, data + 2 + spsLength);
  const Bytes pps(data + 2 + spsLength, data + size);

  const std::optional<SpsFacts> facts = parseSps(sps);
  if (facts) {
    check(facts->id >= 0 && facts->id <= 31 && facts->chromaFormatIdc >= 0 && facts->chromaFormatIdc <= 3,
          "the SPS's id and chroma format are in range");
    check(facts->codedWidth % 16 == 0 && facts->codedHeight % 16 == 0 && facts->codedWidth <= 16384 &&
              facts->codedHeight <= 32768,
          "the coded size is whole macroblocks within the limit");
    check(facts->width > 0 && facts->width <= facts->codedWidth && facts->height > 0 &&
              facts->height <= facts->codedHeight,
          "the picture lies inside its coded size");
  }
  const std::optional<PpsIds> ids = parsePpsIds(pps);
  if (ids) check(ids->id >= 0 && ids->id <= 255 && ids->spsId >= 0 && ids->spsId <= 31, "the PPS's ids are in range");

  std::string why;
  const auto format = VideoFormatDescription::fromH264ParameterSets(sps, pps, lengthSize, &why);
  if (!format) {
    check(fuzz::oneLine(why), "a refused pair says why in one line");
    return 0;
  }
  check(facts && ids && ids->spsId == facts->id && lengthSize != 3, "only sets that read and belong together open");
  check(format->dimensions().width == facts->width && format->dimensions().height == facts->height,
        "the format has the SPS's picture size");
  check(format->sps() == sps && format->pps() == pps && format->nalLengthSize() == lengthSize,
        "the format keeps the sets as given");
  const Bytes& avcC = format->avcC();
  check(avcC == VideoFormatDescription::makeAvcC(sps, pps, lengthSize) && avcC.size() == 11 + sps.size() + pps.size(),
        "the avcC record holds exactly the two sets");
  return 0;
}
