#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "Platform/Transfer/TransferRecord.h"

namespace tavro {

// The folder of one session: "lock" (held by one process at a time), "counter" (the next task
// identifier, so identifiers never repeat across processes), "tasks/<id>.json" (a record per
// task not yet delivered) and "bodies/<id>.body" (held bodies).
class TransferStore {
 public:
  explicit TransferStore(std::filesystem::path folder);
  ~TransferStore();
  TransferStore(const TransferStore&) = delete;
  TransferStore& operator=(const TransferStore&) = delete;

  // Takes the lock file; false when another process holds it.
  bool lock();
  // Gives the store up for the next session; nothing is written after this.
  void unlock();
  bool locked() const { return lockFd_.load() >= 0; }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path bodyPath(const std::string& name) const { return folder_ / "bodies" / name; }
  std::filesystem::path bodyPath(std::uint64_t id) const { return bodyPath(TransferRecords::bodyName(id)); }

  // A fresh identifier, never given before in this store. They are handed out from a block whose
  // end "counter" keeps (flushed once per block), so none repeats after a crash either.
  std::uint64_t nextTaskId();

  // The record of a task with a body target is not flushed: its target file, which its owner
  // flushes, says how far the body got, so a record lost or older after a power cut costs a
  // request at most (and a flush would wait for the target's write-back on this file system).
  bool save(const TaskRecord& record);
  void remove(std::uint64_t id);
  // Every readable record in identifier order; unreadable ones are deleted.
  std::vector<TaskRecord> load();

  // Deletes held bodies that no task in `live` owns once they are older than `age`.
  void sweepBodies(const std::set<std::string>& live, std::chrono::milliseconds age);

 private:
  std::filesystem::path recordPath(std::uint64_t id) const;

  std::filesystem::path folder_;
  std::atomic<int> lockFd_{-1};
  std::uint64_t next_ = 0;
  std::uint64_t reservedTo_ = 0;  // identifiers below it may have been handed out
};

}  // namespace tavro
