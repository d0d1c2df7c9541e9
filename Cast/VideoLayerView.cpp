#include "Cast/VideoLayerView.h"

namespace tavro {

void VideoLayerHost::setHosted(std::shared_ptr<ui::PictureLayer> layer) {
  if (hosted_) hosted_->removeFromSuperlayer();
  hosted_ = std::move(layer);
  if (hosted_) {
    this->layer().addSublayer(hosted_);
    setNeedsLayout();
  }
}

void VideoLayerHost::layoutSubviews() {
  PlatformView::layoutSubviews();
  // Layers here have no implicit animations: a new size (a rotation, the first layout) applies
  // at once.
  if (hosted_) hosted_->setFrame(bounds());
}

std::unique_ptr<VideoLayerHost> VideoLayerView::makeView(Context&) const {
  auto host = std::make_unique<LayerHost>();
  host->setBackgroundColor(ui::Color::black());
  // The picture takes no touches: a tap anywhere on it belongs to the viewer.
  host->userInteractionEnabled = false;
  host->setHosted(layer);
  return host;
}

void VideoLayerView::updateView(LayerHost& host, Context&) const {
  if (host.hosted() != layer || !host.hosted()) host.setHosted(layer);
}

}  // namespace tavro
