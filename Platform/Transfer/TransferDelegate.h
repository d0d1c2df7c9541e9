#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

class DownloadTask;

// What a transfer session tells its owner, always on the delegate queue, one call at a time.
class TransferDelegate {
 public:
  virtual ~TransferDelegate() = default;

  // Bytes arrived: `bytesWritten` since the last call, `totalBytesWritten` from the body's first
  // byte, `totalBytesExpectedToWrite` -1 when unknown.
  virtual void didWriteData(DownloadTask& task, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                            std::int64_t totalBytesExpectedToWrite) = 0;
  // The whole body is in the file at `location`, which is deleted when this returns: move it.
  virtual void didFinishDownloadingTo(DownloadTask& task, const std::filesystem::path& location) = 0;
  // The task ended: no error after a landed body, else why.
  virtual void didCompleteWithError(DownloadTask& task, const std::optional<TransferError>& error) = 0;
  // Every event the last process left undelivered has been delivered.
  virtual void urlSessionDidFinishEvents() = 0;
};

}  // namespace tavro
