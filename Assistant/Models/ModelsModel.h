#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Models/ModelDownloadService.h"
#include "Platform/Observe/Published.h"
#include "Platform/Observe/Subject.h"

namespace tavro {

// The observable object behind the models card: one row per model group with its size and
// state, the counts and byte totals of the header and buttons, the download service's latest
// snapshot, and the card's actions. Lives on the main queue; rescans and deletions run on the
// global queue and hand their results back to the main queue.
class ModelsModel final : public ObservableObject {
 public:
  struct Row {
    std::string group;  // the manifest group, "core" for entries without one
    std::string title;
    std::int64_t size = 0;
    bool installed = false;  // every entry of the group is installed
    bool partial = false;    // some entry is installed or has a part file
    const std::string& id() const { return group; }
    bool operator==(const Row&) const = default;
  };

  // Main queue. Reads the service's snapshot and observes its progress notification; does not
  // scan until `refresh`.
  ModelsModel();
  ~ModelsModel();

  Published<ModelDownloadService::Snapshot> snap{this, ModelDownloadService::progress()};
  Published<std::vector<Row>> rows{this, {}};
  Published<bool> ready{this, true};
  Published<std::int64_t> fileCount{this, 0};
  Published<std::int64_t> missingCount{this, 0};
  Published<std::int64_t> totalAll{this, 0};
  Published<std::int64_t> missingAll{this, 0};
  Published<std::int64_t> free{this, -1};

  // Whether the last change of `snap` is one to animate (ease-in-out, 0.25 s): those that come
  // from the progress notification; rescans and fetches change it without animation.
  bool snapChangeAnimated() const { return snapAnimated_; }

  // Rescans on the global queue; returns at once.
  void refresh();
  // Queues a download of `group` (none: everything) unless one runs.
  void fetch(const std::optional<std::string>& group, bool everything);
  // Deletes the row's group on the global queue, then rescans; returns at once.
  void remove(const Row& row);

  static std::string groupName(const std::optional<std::string>& group);
  static std::string lang(const std::string& code);
  static std::string mb(std::int64_t bytes);

 private:
  void onProgress();

  // Work on the global queue hands its results back only while the model lives.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool snapAnimated_ = false;
  Subscription obs_;
};

}  // namespace tavro
