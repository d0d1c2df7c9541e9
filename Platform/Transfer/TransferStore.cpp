/*
 * Keeps a session's task records, held bodies and identifier counter in one folder, guarded by a
 * lock file. Call lock() before nextTaskId(): it also works out the first free identifier from the
 * counter and from the file names still present. Records are saved and removed by identifier and
 * read back in that order by load(), while sweepBodies() clears out old bodies that nobody claims.
 */
#include "Platform/Transfer/TransferStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "Platform/Storage/Files.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t ID_BLOCK = 64;

// Reads the digits at the start of a name: "12.json" gives 12, "lock" gives none. A number too
// large for 64 bits also gives none.
std::optional<std::uint64_t> leadingNumber(const std::string& name) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  return v;
}

}  // namespace

TransferStore::TransferStore(fs::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  fs::create_directories(folder_ / "tasks", ec);
  fs::create_directories(folder_ / "bodies", ec);
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
}

TransferStore::~TransferStore() {
  unlock();
}

void TransferStore::unlock() {
  // The exchange hands the descriptor to one caller only, so the destructor closes nothing when
  // unlock() has already run.
  int fd = lockFd_.exchange(-1);
  if (fd >= 0) ::close(fd);  // closing releases the lock
}

bool TransferStore::lock() {
  if (lockFd_ >= 0) return true;
  int fd = ::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Does not wait for the holder. The lock belongs to this open of the file, so a second store on
  // the same folder is refused even within one process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  // The counter starts past every identifier the store still shows, should its file be lost.
  std::uint64_t seen = 0;
  if (auto bytes = readWholeFile(folder_ / "counter", 64)) {
    if (auto v = leadingNumber(toText(*bytes))) seen = *v;
  }
  std::error_code ec;
  for (const char* sub : {"tasks", "bodies"}) {
    for (const auto& entry : fs::directory_iterator(folder_ / sub, ec)) {
      // A file name shows an identifier already used, hence the + 1; the counter already holds one
      // past the reserved block.
      if (auto v = leadingNumber(entry.path().filename().string())) seen = std::max(seen, *v + 1);
    }
  }
  next_ = std::max<std::uint64_t>(seen, 1);
  // An empty block, so the first nextTaskId() reserves a new one before it hands anything out.
  reservedTo_ = next_;
  return true;
}

std::uint64_t TransferStore::nextTaskId() {
  if (next_ >= reservedTo_) {
    // In a new store the first call writes 65 and returns 1; identifiers up to 64 then need no
    // write, and the next call writes 129. A process that starts after a crash goes on from 65,
    // leaving the rest of the block unused.
    reservedTo_ = next_ + ID_BLOCK;
    writeFileAtomically(folder_ / "counter", toBytes(std::to_string(reservedTo_)), 0600);
  }
  return next_++;
}

fs::path TransferStore::recordPath(std::uint64_t id) const {
  return folder_ / "tasks" / (std::to_string(id) + ".json");
}

bool TransferStore::save(const TaskRecord& record) {
  const Bytes bytes = TransferRecords::encode(record);
  return record.state.target ? replaceFile(recordPath(record.id), bytes, 0600)
                             : writeFileAtomically(recordPath(record.id), bytes, 0600);
}

void TransferStore::remove(std::uint64_t id) {
  std::error_code ec;
  fs::remove(recordPath(id), ec);
}

std::vector<TaskRecord> TransferStore::load() {
  std::vector<TaskRecord> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_ / "tasks", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;  // a temporary file of an interrupted write
    auto bytes = readWholeFile(entry.path(), 1 << 20);
    auto record = bytes ? TransferRecords::decodeRecord(*bytes) : std::nullopt;
    // The identifier inside must lead back to this very file name. A record with id 7 found in
    // "12.json" is deleted, so no two loaded records share an identifier.
    if (!record || recordPath(record->id) != entry.path()) {
      std::error_code rec;
      fs::remove(entry.path(), rec);
      continue;
    }
    out.push_back(std::move(*record));
  }
  std::sort(out.begin(), out.end(), [](const TaskRecord& a, const TaskRecord& b) { return a.id < b.id; });
  return out;
}

void TransferStore::sweepBodies(const std::set<std::string>& live, std::chrono::milliseconds age) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(folder_ / "bodies", ec)) {
    const std::string name = entry.path().filename().string();
    if (live.contains(name)) continue;
    std::error_code tec;
    auto written = fs::last_write_time(entry.path(), tec);
    // A body whose age cannot be read is kept, as is a recent one.
    if (tec || now - written < age) continue;
    std::error_code rec;
    fs::remove(entry.path(), rec);
  }
}

}  // namespace tavro
