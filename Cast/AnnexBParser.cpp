#include "Cast/AnnexBParser.h"

#include <algorithm>
#include <string>

#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {

constexpr const char* TAG = "VeziDiveRx";

// NAL types that open a new access unit when a picture is in progress (H.264 7.4.1.2.3,
// reduced): SEI, SPS, PPS, delimiter, and 14 to 18.
bool opensAccessUnit(int type) {
  return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
}

}  // namespace

void AnnexBParser::feed(const std::uint8_t* data, std::size_t count) {
  if (data && count > 0) buf_.insert(buf_.end(), data, data + count);
  const std::size_t n = buf_.size();
  const std::uint8_t* b = buf_.data();
  std::size_t i = scan_;
  while (i + 2 < n) {
    // Positions that the known bytes rule out as the start of 00 00 01 are skipped whole.
    if (b[i + 2] > 1) {
      i += 3;
    } else if (b[i + 1] != 0) {
      i += 2;
    } else if (b[i] != 0 || b[i + 2] != 1) {
      i += 1;
    } else {
      // The header byte and the byte after it must both be here to decide on the unit.
      if (i + 4 >= n) break;
      if (nalStart_) finish(*nalStart_, i);
      begin(i + 3);
      nalStart_ = i + 3;
      i += 3;
    }
  }
  scan_ = i;

  const std::size_t drop = nalStart_ ? *nalStart_ : (scan_ > 3 ? scan_ - 3 : 0);
  if (drop > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min(drop, buf_.size())));
    scan_ -= drop;
    if (nalStart_) nalStart_ = 0;
  }

  if (buf_.size() > maxBuffered) {
    LinkLog::warn(TAG, "no access-unit boundary in " + std::to_string(buf_.size()) + " bytes — dropping the buffer");
    Bytes().swap(buf_);
    scan_ = 0;
    nalStart_.reset();
  }
}

void AnnexBParser::finish(std::size_t s, std::size_t e) {
  while (e > s && buf_[e - 1] == 0) --e;
  if (s >= e) return;
  const int type = buf_[s] & 0x1F;
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(s);
  auto last = buf_.begin() + static_cast<std::ptrdiff_t>(e);
  switch (type) {
    case 1:
    case 5:
      nals_.emplace_back(first, last);
      hasVcl_ = true;
      if (type == 5) key_ = true;
      break;
    case 7: sps_ = Bytes(first, last); break;
    case 8: pps_ = Bytes(first, last); break;
    default: break;  // SEI (the AV-sync SEI too), delimiters, end of sequence, filler, ...
  }
}

void AnnexBParser::begin(std::size_t p) {
  if (!hasVcl_) return;
  const int type = buf_[p] & 0x1F;
  const bool firstSliceOfPicture = (type == 1 || type == 5) && (buf_[p + 1] & 0x80) != 0;
  if (opensAccessUnit(type) || firstSliceOfPicture) emit();
}

void AnnexBParser::emit() {
  if (!nals_.empty() && onUnit) {
    Unit unit;
    unit.nals = std::move(nals_);
    unit.key = key_;
    unit.sps = sps_;
    unit.pps = pps_;
    nals_.clear();
    onUnit(std::move(unit));
  }
  nals_.clear();
  hasVcl_ = false;
  key_ = false;
}

void AnnexBParser::reset() {
  buf_.clear();
  scan_ = 0;
  nalStart_.reset();
  nals_.clear();
  hasVcl_ = false;
  key_ = false;
  sps_.reset();
  pps_.reset();
}

}  // namespace tavro
