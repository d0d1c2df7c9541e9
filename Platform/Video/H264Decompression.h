#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Base/Bytes.h"

namespace tavro {

// A decoded picture as the decoder holds it: 4:2:0 planes, valid only during the callback that
// receives it.
struct PictureView {
  int width = 0;
  int height = 0;
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V (or Y, interleaved UV)
  int strides[3] = {0, 0, 0};
  bool interleavedChroma = false;  // NV12 rather than three planes
  bool fullRange = false;
};

// An H.264 decompression session (libavcodec) for length-prefixed samples of one format, given
// by its avcC record: low delay (a picture comes out of the sample that completes it), slice
// threads, and decoding errors reported rather than concealed.
class H264Decompression final {
 public:
  // None when the decoder does not open with `avcC`; `why` then holds libavcodec's reason.
  static std::unique_ptr<H264Decompression> create(const Bytes& avcC, std::string* why = nullptr);
  // Whether a decoder opens with `avcC` (its parameter sets are accepted).
  static bool opens(const Bytes& avcC, std::string* why = nullptr);
  ~H264Decompression();
  H264Decompression(const H264Decompression&) = delete;
  H264Decompression& operator=(const H264Decompression&) = delete;

  // Decodes one sample; every picture it completes goes to `picture`, on the calling thread.
  // Returns 0, or libavcodec's error code for a failure other than "needs more input".
  int decode(const std::uint8_t* data, std::size_t size, const std::function<void(const PictureView&)>& picture);
  // Forgets every reference picture and pending input; the next sample should be a key frame.
  void flush();

  static std::string errorText(int code);

 private:
  struct State;
  explicit H264Decompression(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Turns decoded pictures into 32-bit B, G, R, A pixels (libswscale), reusing its set-up while
// the size and layout stay the same.
class PictureToBgra final {
 public:
  PictureToBgra();
  ~PictureToBgra();
  PictureToBgra(const PictureToBgra&) = delete;
  PictureToBgra& operator=(const PictureToBgra&) = delete;

  // Writes the picture into `pixels` (resized to stride × height, stride = 4 × width).
  bool convert(const PictureView& picture, std::vector<std::uint8_t>& pixels, int& stride);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tavro
