#pragma once

#include <optional>

#include "Assistant/Models/ModelsModel.h"
#include "Platform/UI/UI.h"

namespace tavro {

// The on-device models block of the settings screen: the total size of the model files, how many
// are missing, a button that downloads them all, the download under way (or how the last one
// ended) with its pause control, one row per model group with its size and its download button
// or installed mark, and the free space on the phone. Pressing and holding a group that is on the
// phone, wholly or in part, offers to delete it, confirmed in a dialog. Every number and action
// comes from its own `ModelsModel`, made when the card is first shown and kept while it stays;
// it rescans each time the card comes on screen. Needs nothing from the screen around it.
struct AIModelsCard : ui::View<AIModelsCard> {
  AIModelsCard() = default;
  ui::Element body() const;

  ui::StateObject<ModelsModel> m;
  ui::State<std::optional<ModelsModel::Row>> confirmDelete;

 private:
  ui::Element status(const ModelDownloadService::Snapshot& snap) const;
  ui::Element row(const ModelsModel::Row& r, bool running) const;
};

}  // namespace tavro
