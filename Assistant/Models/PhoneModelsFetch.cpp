/*
 * Brings manifest items onto the disk. fetch walks its list under one process-wide lock, passes
 * over what is installed and hands each other item to fetchItem, which continues a ".part" file
 * beside the destination through ModelSession, checks length and hash, and renames it into place.
 * The first failure in fetchItem ends the whole run and reaches the caller through onDone, not as
 * an exception. Cancelling has its own flag and lock, so it can be set while a fetch is running;
 * the flag is read before each piece and each chunk.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Assistant/Models/AutoreleasePool.h"
#include "Assistant/Models/ModelFetch.h"
#include "Assistant/Models/ModelSession.h"
#include "Assistant/Models/PhoneModels.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::mutex& fetchLock() {
  static std::mutex m;
  return m;
}

std::mutex& cancelLock() {
  static std::mutex m;
  return m;
}

// Guarded by cancelLock. fetch does not clear it, so a run started while it is still true stops
// before its first download.
bool& cancelledFlag() {
  static bool value = false;
  return value;
}

constexpr std::size_t HASH_BLOCK = 1048576;

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// lstat looks at the entry itself, and a missing path counts as no link.
bool isLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isRegularFileNotLink(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts the part file to `size` bytes (never through a link); a failure leaves it as it is.
void cutPartFile(const fs::path& part, std::int64_t size) {
  // O_NOFOLLOW makes the open fail on a link, so the truncation cannot reach a file elsewhere.
  int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ftruncate(fd, size);
  ::close(fd);
}

// Downloads one item into its part file and installs it; returns its size, throws the first failure.
std::int64_t fetchItem(const PhoneModels::Item& item, const fs::path& root, const std::string& base,
                       std::int64_t doneAll, std::int64_t total, PhoneModels::Progress* progress) {
  const fs::path dst = root / item.dest;
  const fs::path part = fs::path(dst.string() + ".part");
  // Until here the paths are only computed; a refused dest must stop before a folder is created or
  // a file touched.
  if (!PhoneModels::isSafeDest(item.dest)) throw ModelFetch::Failure::install(item.dest);
  fs::create_directories(dst.parent_path());

  // A transfer left by an earlier process goes on writing into the part file until it ends.
  ModelSession::shared().settle(item.dest);
  if (isLink(part)) {
    // Writing through it would change a file elsewhere, and installing it would install the link.
    std::error_code ec;
    if (!fs::remove(part, ec)) throw ModelFetch::Failure::install(item.dest);
    LinkLog::warn(PhoneModels::TAG, item.dest + ".part was a link — removed, downloading from byte 0");
  }
  // Read only after settle and the link check, since both can change the file. This length is the
  // resume offset, 0 when there is no part file.
  std::int64_t have = PhoneModels::fileSize(part);
  // A part longer than the whole item cannot be a beginning of it, so it starts over. A size of 0
  // or less means unknown and skips this check.
  if (item.size > 0 && have > item.size) {
    std::error_code ec;
    fs::remove(part, ec);
    have = 0;
  }
  // Room is asked for the rest plus one chunk, or twice the rest when that is smaller than a
  // chunk. With 90 of 100 MB present and a chunk above 10 MB, 20 MB must be free. A negative free
  // value means unknown and lets the download try.
  const std::int64_t need = std::max<std::int64_t>(0, item.size - have);
  const std::int64_t free = PhoneModels::freeBytes();
  if (free >= 0 && need > 0 && free < need + std::min(need, ModelFetch::chunk)) {
    throw ModelFetch::Failure::noSpace(item.dest, need);
  }

  for (const ModelFetch::Segment& seg : ModelFetch::segments(item)) {
    if (PhoneModels::cancelled()) throw ModelFetch::Failure::cancelled();
    const std::int64_t size = seg.part.size;
    // With pieces at 0 and 60 of sizes 60 and 40, and have = 70, the first piece is skipped and
    // the second resumes at segDone = 10.
    if (size > 0 && have >= seg.at + size) continue;
    std::int64_t segDone = std::max<std::int64_t>(0, have - seg.at);
    for (;;) {
      if (PhoneModels::cancelled()) throw ModelFetch::Failure::cancelled();
      auto r = ModelFetch::range(size, segDone, ModelFetch::chunk);
      ModelSession::Job job{item.dest, seg.part.asset, seg.at, segDone, r && r->end ? *r->end : -1, r.has_value()};
      job.size = size;
      auto onBytes = [&item, progress, doneAll, total](std::int64_t p) {
        if (progress) progress->onProgress(item.dest, doneAll + p, total);
      };
      const std::int64_t got = ModelSession::shared().download(job, base, onBytes);
      // The download reports a position in the part file, not in the piece: for a piece at 60, got
      // = 85 means 25 bytes of it.
      const std::int64_t diff = got - seg.at;
      // Without this a server that sends nothing new would keep the loop going forever. Pieces of
      // unknown size are exempt, as they leave the loop after one pass.
      if (diff <= segDone && size > 0) throw ModelFetch::Failure::noProgress(seg.part.asset);
      if (size > 0 && diff > size) {
        // More than the piece: the bytes past it would shift the pieces after it. Only what this
        // chunk brought is judged, so a part file reaching into a later piece still resumes.
        cutPartFile(part, seg.at + size);
        throw ModelFetch::Failure::wrongSize(seg.part.asset, diff, size);
      }
      segDone = diff;
      if (progress) progress->onProgress(item.dest, doneAll + got, total);
      // Goes round again only while a piece of known size is incomplete.
      if (!(size > 0 && diff < size)) break;
    }
    // The next piece works out its own resume point from this, so it must be the length now on
    // disk.
    have = PhoneModels::fileSize(part);
  }

  const std::int64_t actual = PhoneModels::fileSize(part);
  if (item.size > 0 && actual != item.size) throw ModelFetch::Failure::wrongSize(item.dest, actual, item.size);
  // fileSize follows links, so the entry itself is checked once more before it is hashed and
  // renamed.
  if (!isRegularFileNotLink(part)) throw ModelFetch::Failure::install(item.dest);
  if (!item.sha256.empty()) {
    if (ModelFetch::traceForTesting) ModelFetch::traceForTesting("hashing", 0);
    const std::string h = PhoneModels::sha256(part);
    if (lowerAscii(h) != lowerAscii(item.sha256)) {
      std::error_code ec;
      // A full-length part left here would be skipped as complete by the next run and fail the
      // same hash again.
      fs::remove(part, ec);
      throw ModelFetch::Failure::checksum(item.dest);
    }
  }
  std::error_code ec;
  fs::remove(dst, ec);
  // The outcome of the remove is not looked at; rename sets ec anew and alone decides whether the
  // install succeeded.
  fs::rename(part, dst, ec);
  if (ec) throw ModelFetch::Failure::install(item.dest);
  if (item.sha256.empty())
    LinkLog::warn(PhoneModels::TAG, item.dest + ": no checksum in the manifest, installed unchecked");
  ModelSession::dropResume(item.dest);
  std::string line = "installed " + item.dest + " (" + std::to_string(actual >> 20) + " MB";
  if (!item.parts.empty()) line += ", " + std::to_string(item.parts.size()) + " parts joined";
  LinkLog::note(PhoneModels::TAG, line + ")");
  return actual;
}

}  // namespace

bool PhoneModels::cancelled() {
  std::lock_guard lock(cancelLock());
  return cancelledFlag();
}

void PhoneModels::setCancelled(bool value) {
  std::lock_guard lock(cancelLock());
  cancelledFlag() = value;
}

// Hashes the file block by block, so memory use does not grow with the model, and returns
// lower-case hex. A file that cannot be opened or read throws an install failure.
std::string PhoneModels::sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ModelFetch::Failure::install(path.filename().string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(HASH_BLOCK);
  bool readFailed = false;
  for (;;) {
    const ssize_t n = autoreleasepoolCompat([&] { return ::read(fd, block.data(), block.size()); });
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Only remembered here, so that the descriptor is closed before the throw.
    if (n < 0) readFailed = true;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (readFailed) throw ModelFetch::Failure::install(path.filename().string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

void PhoneModels::fetch(const std::vector<Item>& items, Progress* progress) {
  std::lock_guard lock(fetchLock());
  std::int64_t total = 0;
  for (const Item& item : items) total += item.size;
  std::int64_t doneAll = 0;
  const std::string base = baseUrl();
  const fs::path root = dir();
  for (const Item& item : items) {
    // Asked again under the lock, because another fetch may have installed the item while this one
    // waited.
    if (isInstalled(item)) {
      // Installed items count as done, since total includes them: with 100 of 300 bytes present,
      // progress starts from 100.
      doneAll += item.size;
      continue;
    }
    try {
      doneAll += fetchItem(item, root, base, doneAll, total, progress);
    } catch (const std::exception& e) {
      LinkLog::error(TAG, "fetching " + item.asset + ": " + e.what());
      if (progress) progress->onDone(false, item.dest + ": " + e.what());
      return;
    }
  }
  if (progress) {
    progress->onDone(true, items.empty() ? S::t("all_installed")
                                         : S::t("installed_n_files", static_cast<std::int64_t>(items.size())));
  }
}

void PhoneModels::fetchMissing(bool all, Progress* progress) {
  fetch(missing(all), progress);
}

// fetch returns nothing, so success is read from the disk afterwards. A group with nothing
// missing, or an unknown one, gives true without any call to progress.
bool PhoneModels::fetchGroup(const std::string& group, Progress* progress) {
  std::vector<Item> items = missingInGroup(group);
  if (items.empty()) return true;
  fetch(items, progress);
  return missingInGroup(group).empty();
}

}  // namespace tavro
