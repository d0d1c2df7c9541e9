#pragma once

#include <memory>

#include "Platform/UI/Drawing/PictureLayer.h"
#include "Platform/UI/Hosts/PlatformView.h"

namespace tavro {

// The platform view that carries the receiver's picture layer and keeps it framed to its bounds.
class VideoLayerHost final : public ui::PlatformView {
 public:
  VideoLayerHost() = default;
  const std::shared_ptr<ui::PictureLayer>& hosted() const { return hosted_; }
  // Takes the old layer out and puts the new one in (no identity check: the caller makes it).
  void setHosted(std::shared_ptr<ui::PictureLayer> layer);
  void layoutSubviews() override;

 private:
  std::shared_ptr<ui::PictureLayer> hosted_;
};

// The receiver's picture layer in the view tree. A redraw attaches nothing unless the layer object
// changes.
struct VideoLayerView : ui::Representable<VideoLayerView, VideoLayerHost> {
  using LayerHost = VideoLayerHost;
  std::shared_ptr<ui::PictureLayer> layer;

  explicit VideoLayerView(std::shared_ptr<ui::PictureLayer> l) : layer(std::move(l)) {}
  std::unique_ptr<LayerHost> makeView(Context& context) const;
  void updateView(LayerHost& host, Context& context) const;
};

}  // namespace tavro
