#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Assistant/Models/PhoneModels.h"

namespace tavro {

// The arithmetic and file handling of ranged, resumable model downloads, and the typed failures
// of the whole download path. Stateless but for the chunk size; safe on any thread.
class ModelFetch {
 public:
  ModelFetch() = delete;

  // The largest byte count of one ranged request (256 MiB). Settable before fetching starts
  // (tests make it small); every use reads it anew, without a lock.
  static inline std::int64_t chunk = 268435456;

  // One stretch of a file to download: the part and its offset in the joined file.
  struct Segment {
    PhoneModels::Part part;
    std::int64_t at = 0;
    bool operator==(const Segment&) const = default;
  };

  // Bytes `start` to `end` (inclusive; none: to the asset's end).
  struct Range {
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
    bool operator==(const Range&) const = default;
  };

  class Failure : public std::exception {
   public:
    enum class Kind { http, badRange, gap, wrongSize, checksum, install, noSpace, noProgress, cancelled };

    static Failure http(int status, std::string name);
    static Failure badRange(std::string name, std::int64_t asked, std::int64_t sent);
    static Failure gap(std::string name, std::int64_t size, std::int64_t at);
    static Failure wrongSize(std::string name, std::int64_t actual, std::int64_t expected);
    static Failure checksum(std::string name);
    static Failure install(std::string name);
    static Failure noSpace(std::string name, std::int64_t need);
    static Failure noProgress(std::string name);
    static Failure cancelled();

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::string& name() const { return name_; }
    // The two numbers of badRange, gap and wrongSize in their order, and noSpace's need first.
    std::int64_t first() const { return first_; }
    std::int64_t second() const { return second_; }

    std::string description() const;
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const Failure& o) const {
      return kind_ == o.kind_ && status_ == o.status_ && name_ == o.name_ && first_ == o.first_ && second_ == o.second_;
    }

   private:
    Failure(Kind kind, std::string name, int status, std::int64_t first, std::int64_t second);
    Kind kind_;
    std::string name_;
    int status_ = 0;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
    std::string text_;
  };

  static std::vector<Segment> segments(const PhoneModels::Item& item);
  // The next request's range, or none for one plain request of the whole part.
  static std::optional<Range> range(std::int64_t segSize, std::int64_t skip, std::int64_t chunk);
  static std::string rangeHeader(std::int64_t start, std::optional<std::int64_t> end);
  static std::optional<std::int64_t> contentRangeStart(const std::optional<std::string>& header);

  // Writes a landed response body into the part file (206 at `at` + `skip`, 200 at `at`) and
  // returns the part file's new size. Throws Failure or std::filesystem::filesystem_error; on a
  // failed write the part file keeps every byte before the write offset and nothing after it.
  static std::int64_t commit(const std::filesystem::path& src, const std::filesystem::path& into, std::int64_t at,
                             std::int64_t skip, int status, std::optional<std::int64_t> contentRangeStart,
                             const std::string& asset);
  // The commit of a body the download session wrote straight into the part file, `bytes` from
  // `offset` (the session took the response by the rules of `commit`): the part file must hold
  // it, and at an offset above 0 it is flushed to storage before this returns. Returns the end of
  // the body in the part file.
  static std::int64_t commitInPlace(const std::filesystem::path& into, std::int64_t offset, std::int64_t bytes);
  // For a 416 whose Content-Range gives the part's whole length `total`: the part file's size
  // when it holds the part whole (`at` + `total` bytes, a regular file), else none; a 416 is then
  // a failure as any other status.
  static std::optional<std::int64_t> completeAlready(const std::filesystem::path& into, std::int64_t at,
                                                     std::optional<std::int64_t> total);

  // Tests: told of each step that the order of a fetch rests on, with its offset: "flushed" when
  // a commit's flush has returned, "hashing" when the checksum is about to read the part file.
  static inline std::function<void(const char* step, std::int64_t offset)> traceForTesting;
};

}  // namespace tavro
