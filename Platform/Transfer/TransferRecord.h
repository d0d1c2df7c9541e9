#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Base/Bytes.h"
#include "Platform/Transfer/TransferTypes.h"

namespace tavro {

// What a task delivers and how to ask for the rest of it: the original request, the first
// response to it, the span of the asset its body covers and the validator that If-Range names.
// Kept in the task's record and in resume data, so a task continued by a later process or made
// from resume data delivers exactly what the first request would have.
struct TransferState {
  HttpRequest request;
  std::optional<HttpResponse> response;
  // First byte of the asset that the body's first byte is, and the last one when known.
  std::int64_t originStart = 0;
  std::optional<std::int64_t> originEnd;
  // The ETag, else the Last-Modified value, of the first response; empty when it had neither.
  std::string validator;
  // Bytes of the whole body, -1 when unknown.
  std::int64_t expected = -1;
  // The file the body goes into instead of the store, and the offset there of the body's first
  // byte once a response has been taken into it (the bytes held follow it in the file).
  std::optional<BodyTarget> target;
  std::optional<std::int64_t> placedAt;

  bool operator==(const TransferState&) const = default;
};

// A task as its record on disk holds it.
struct TaskRecord {
  enum class Phase { running, landed, failed };

  std::uint64_t id = 0;
  Phase phase = Phase::running;
  std::optional<std::string> description;
  TransferState state;
  // For a failed task: the failure to deliver.
  std::optional<TransferError> error;
};

// Resume data in our own format: the task's state, the bytes held and the held body's name in
// the store.
struct ResumeState {
  TransferState state;
  std::int64_t held = 0;
  std::string body;
};

namespace TransferRecords {

Bytes encode(const TaskRecord& record);
std::optional<TaskRecord> decodeRecord(const Bytes& bytes);

Bytes encodeResume(const ResumeState& resume);
// None for anything that is not resume data this layer wrote: a body name that is not one of
// the store's, a negative count, an address that is not http(s).
std::optional<ResumeState> decodeResume(const Bytes& bytes);

// The name of a task's held body in the store, and whether a name is one.
std::string bodyName(std::uint64_t id);
bool isBodyName(const std::string& name);

// A Content-Range value: "bytes a-b/c" gives the first byte a, the last byte b (when given) and
// the whole length c (when it is not "*"); "bytes */c", the answer of a 416, gives no first byte.
struct ContentRange {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> total;
};
std::optional<ContentRange> parseContentRange(const std::string& value);

// The value of the header field `name`, matched in any letter case; none when it is absent.
std::optional<std::string> headerField(const std::map<std::string, std::string>& headers, const std::string& name);

// The validator that If-Range may name for a response with these header fields: its ETag when
// that is a strong one (a weak one never matches there), else its Last-Modified; empty for
// neither. Names are matched in any letter case.
std::string ifRangeValidator(const std::map<std::string, std::string>& headers);

}  // namespace TransferRecords

}  // namespace tavro
