#pragma once

#include "Assistant/Models/ModelDownloadService.h"

namespace tavro {

// Reaches the download service's publication rules from the tests.
struct ModelDownloadServiceProbe {
  static void publish(bool force) { ModelDownloadService::publish(force); }
  static void set(const ModelDownloadService::Snapshot& s, bool force) { ModelDownloadService::set(s, force); }
};

}  // namespace tavro
