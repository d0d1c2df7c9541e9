#pragma once

#include <cstdint>
#include <vector>

#include "Base/Bytes.h"
#include "Cast/AnnexBParser.h"
#include "Cast/CastWire.h"
#include "CastFixtures.h"
#include "Platform/Broadcast/BroadcastSources.h"
#include "Platform/Storage/Files.h"
#include "Platform/Video/DisplayLayer.h"
#include "Platform/Video/H264Compression.h"
#include "Platform/Video/NalUnits.h"

namespace tavro::test {

// One access unit of a cast stream: its Annex B bytes (parameter sets in front of a key picture)
// and whether it is a key picture.
struct StreamUnit {
  Bytes annexB;
  bool key = false;
};

// The units as the cast writes them: every unit followed by an access-unit delimiter.
inline Bytes castStream(const std::vector<StreamUnit>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), u.annexB.begin(), u.annexB.end());
    out.insert(out.end(), CastWire::aud.begin(), CastWire::aud.end());
  }
  return out;
}

// The x264 fixture (480 x 272, 60 pictures, in-band parameter sets and x264's own SEI).
inline std::vector<StreamUnit> fixtureStream() {
  std::vector<StreamUnit> out;
  for (auto& u : fixtureUnits()) out.push_back({u.bytes, u.key});
  return out;
}

// `frames` pictures of the synthetic screen at w x h through the broadcast's H.264 session, each
// unit in Annex B with SPS and PPS in front of key pictures.
inline std::vector<StreamUnit> encodedScreen(int w, int h, int frames, int fps = 30) {
  std::vector<StreamUnit> out;
  H264Compression::Settings settings;
  settings.width = w;
  settings.height = h;
  settings.fps = fps;
  settings.averageBps = 4'000'000;
  auto session = H264Compression::create(settings);
  if (!session) return out;
  SyntheticScreen screen(w, h);
  auto picture = session->makeInputBuffer();
  auto collect = [&](int status, std::optional<H264Compression::Sample> sample) {
    if (status != 0 || !sample) return;
    StreamUnit unit;
    unit.key = sample->sync;
    if (sample->sync) {
      for (const auto& ps : sample->parameterSets) {
        unit.annexB.insert(unit.annexB.end(), CastWire::startCode.begin(), CastWire::startCode.end());
        unit.annexB.insert(unit.annexB.end(), ps.begin(), ps.end());
      }
    }
    for (std::size_t at = 0; at + 4 <= sample->data.size();) {
      std::uint32_t n = *readBE<std::uint32_t>(sample->data, static_cast<std::ptrdiff_t>(at));
      unit.annexB.insert(unit.annexB.end(), CastWire::startCode.begin(), CastWire::startCode.end());
      unit.annexB.insert(unit.annexB.end(), sample->data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         sample->data.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
      at += 4 + n;
    }
    out.push_back(std::move(unit));
  };
  for (int i = 0; i < frames; ++i) {
    screen.draw(i, *picture);
    session->encodeFrame(*picture, static_cast<std::int64_t>(i) * 1'000'000 / fps, false, collect);
  }
  session->completeFrames(collect);
  return out;
}

// The frame number the synthetic screen's marker shows in a decoded picture: its cells are black
// or white on the top rows, so the green channel is their brightness.
inline std::optional<int> frameNumberOf(const DecodedPicture& p) {
  const int rows = std::min(p.height, std::max(2, p.width / SyntheticScreen::CELLS_ACROSS));
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(p.width) * rows);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < p.width; ++x) {
      gray[static_cast<std::size_t>(y) * p.width + x] = p.pixels[static_cast<std::size_t>(y) * p.stride + x * 4 + 1];
    }
  }
  return SyntheticScreen::readFrameNumber(gray.data(), p.width, p.width, rows);
}

// The NAL units of one Annex B unit.
inline std::vector<Bytes> nalsOf(const Bytes& annexB) {
  return splitAnnexB(annexB.data(), annexB.size());
}

// Runs a whole stream through a parser in the given blocks and keeps the units.
class UnitLog {
 public:
  UnitLog() {
    parser.onUnit = [this](AnnexBParser::Unit u) { units.push_back(std::move(u)); };
  }
  AnnexBParser parser;
  std::vector<AnnexBParser::Unit> units;
};

}  // namespace tavro::test

namespace tavro::test {

// The fixture's AAC tone (48000 Hz, stereo) as the audio port carries it: ADTS frames back to
// back.
inline Bytes fixtureAdts() {
  Bytes out;
  auto data = readWholeFile(castFixtureDir() / "tone.aac");
  if (!data) return out;
  for (std::size_t at = 0; at + 4 <= data->size();) {
    std::uint32_t n = *readBE<std::uint32_t>(*data, static_cast<std::ptrdiff_t>(at));
    at += 4;
    auto header = CastWire::adtsHeader(static_cast<int>(n), 3, 2);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data->begin() + static_cast<std::ptrdiff_t>(at),
               data->begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

}  // namespace tavro::test
