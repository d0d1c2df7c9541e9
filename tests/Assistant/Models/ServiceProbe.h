#pragma once

#include "Assistant/Models/ModelDownloadService.h"

namespace tavro {

// Reaches the download service's publication rules and its queue's writer from the tests.
struct ModelDownloadServiceProbe {
  static void publish(bool force) { ModelDownloadService::publish(force); }
  static void set(const ModelDownloadService::Snapshot& s, bool force) { ModelDownloadService::set(s, force); }
  static void saveQueue(const std::vector<ModelDownloadService::Job>& jobs) { ModelDownloadService::saveQueue(jobs); }
};

}  // namespace tavro
