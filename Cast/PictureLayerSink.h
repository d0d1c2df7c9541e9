#pragma once

#include <memory>

#include "Platform/UI/Drawing/PictureLayer.h"
#include "Platform/Video/DisplayLayer.h"

namespace tavro {

// The viewer's picture layer as the receiver's display draws into it: each decoded picture goes
// to the layer from the receiver's queue; the layer shows the latest at the window's next frame.
class PictureLayerSink final : public VideoSink {
 public:
  PictureLayerSink() : layer_(std::make_shared<ui::PictureLayer>()) {}
  void show(DecodedPicture picture) override {
    layer_->enqueue(ui::VideoFrame{picture.width, picture.height, picture.stride, std::move(picture.pixels)});
  }
  void clear() override { layer_->flush(); }
  const std::shared_ptr<ui::PictureLayer>& layer() const { return layer_; }

 private:
  std::shared_ptr<ui::PictureLayer> layer_;
};

}  // namespace tavro
