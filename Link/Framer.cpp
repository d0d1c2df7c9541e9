/*
 * Cuts messages into numbered packets, keeps them in a bounded queue, and gathers incoming packets
 * back into messages by sequence number. `offer` fills the queue and `poll` empties it; `accept`
 * works on a separate map of half-gathered messages. One mutex guards both directions, and the
 * methods ending in `Locked` rely on the caller holding it. The byte total and the count of
 * sheddable entries sit beside the queue, so whatever adds or removes an entry must update them
 * under the same lock.
 */
#include "Link/Framer.h"

#include <algorithm>

#include "Link/Wire.h"
#include "Platform/Log/LinkLog.h"

namespace tavro {

namespace {
constexpr const char* TAG = "Framer";
}

// Rounds up, and gives an empty payload one packet so that its header still goes out. With a
// budget of 100, 250 bytes take (250 + 99) / 100 = 3 packets. The budget must not be zero.
std::size_t Framer::packetsFor(std::size_t bytes, int mtu) {
  const std::size_t b = static_cast<std::size_t>(Wire::budget(mtu));
  return bytes == 0 ? 1 : (bytes + b - 1) / b;
}

void Framer::offer(std::uint8_t op, std::span<const std::uint8_t> payload, int mtu) {
  const std::size_t b = static_cast<std::size_t>(Wire::budget(mtu));
  const std::size_t n = payload.size();
  const std::size_t k = packetsFor(n, mtu);

  // Held for the whole loop, so packets of messages offered from different threads do not
  // interleave in the queue.
  std::lock_guard guard(lock_);
  seq_ = static_cast<std::uint16_t>(seq_ + 1);
  const std::uint16_t s = seq_;
  for (std::size_t i = 0; i < k; ++i) {
    // With b = 100 and n = 250 the pieces are 0-100, 100-200 and 200-250. An empty payload gives
    // 0-0, and its single packet carries both flags.
    std::size_t from = std::min(n, i * b);
    std::size_t to = std::min(n, (i + 1) * b);
    std::uint8_t flags = 0;
    if (i == 0) flags |= Wire::F_FIRST;
    if (i == k - 1) flags |= Wire::F_LAST;
    Bytes pkt;
    pkt.reserve(Wire::HDR + (to - from));
    pkt.push_back(op);
    pkt.push_back(flags);
    pkt.push_back(static_cast<std::uint8_t>(s >> 8));
    pkt.push_back(static_cast<std::uint8_t>(s & 0xFF));
    pkt.insert(pkt.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
               payload.begin() + static_cast<std::ptrdiff_t>(to));
    pushLocked(op, std::move(pkt));
  }
}

void Framer::pushLocked(std::uint8_t op, Bytes pkt) {
  // Stops early when nothing sheddable is left; the queue may then grow past `maxQueued` with
  // other packets until `hardCap`.
  while (static_cast<int>(q_.size()) >= maxQueued) {
    if (!shedOneLocked()) break;
  }
  if (static_cast<int>(q_.size()) >= hardCap) {
    LinkLog::warn(TAG, "queue full (" + std::to_string(q_.size()) + ") — refusing " + Wire::name(op));
    return;
  }
  bytes_ += static_cast<std::int64_t>(pkt.size());
  if (Wire::isSheddable(op)) ++sheddableQueued_;
  q_.push_back(Entry{op, std::move(pkt)});
}

// Removes the oldest sheddable packet, wherever it stands in the queue; the rest keep their order.
bool Framer::shedOneLocked() {
  if (sheddableQueued_ == 0) return false;  // nothing to find: skip the scan
  auto it = std::find_if(q_.begin(), q_.end(), [](const Entry& e) { return Wire::isSheddable(e.op); });
  if (it == q_.end()) return false;
  bytes_ -= static_cast<std::int64_t>(it->pkt.size());
  --sheddableQueued_;
  q_.erase(it);
  ++droppedAudio_;
  // Logs the 1st, 51st, 101st drop and so on, to keep the log readable.
  if (droppedAudio_ % 50 == 1) {
    LinkLog::warn(TAG, "shedding audio to stay live (" + std::to_string(droppedAudio_) + " dropped)");
  }
  return true;
}

std::optional<Bytes> Framer::poll() {
  std::lock_guard guard(lock_);
  if (q_.empty()) return std::nullopt;
  Entry e = std::move(q_.front());
  q_.pop_front();
  bytes_ -= static_cast<std::int64_t>(e.pkt.size());
  if (Wire::isSheddable(e.op)) --sheddableQueued_;
  return std::move(e.pkt);
}

std::optional<Bytes> Framer::peek() const {
  std::lock_guard guard(lock_);
  if (q_.empty()) return std::nullopt;
  return q_.front().pkt;
}

std::int64_t Framer::queuedBytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

bool Framer::isEmpty() const {
  std::lock_guard guard(lock_);
  return q_.empty();
}

std::size_t Framer::queuedPackets() const {
  std::lock_guard guard(lock_);
  return q_.size();
}

std::int64_t Framer::droppedAudio() const {
  std::lock_guard guard(lock_);
  return droppedAudio_;
}

std::size_t Framer::unfinishedMessages() const {
  std::lock_guard guard(lock_);
  return partial_.size();
}

// Age goes by `order` and not by the map's key, because sequence numbers wrap at 65536 and a small
// one may be the newest.
void Framer::makeRoomForPartialLocked() {
  while (partial_.size() >= maxUnfinished) {
    auto oldest = std::min_element(partial_.begin(), partial_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    LinkLog::warn(TAG, "dropping unfinished message seq=" + std::to_string(oldest->first) + " " +
                           Wire::name(oldest->second.op) + " (" + std::to_string(maxUnfinished) + " unfinished)");
    partial_.erase(oldest);
  }
}

std::optional<Framer::Message> Framer::accept(std::span<const std::uint8_t> packet) {
  if (packet.size() < static_cast<std::size_t>(Wire::HDR)) return std::nullopt;
  const std::uint8_t type = packet[0];
  const std::uint8_t flags = packet[1];
  const std::uint16_t s = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  auto body = packet.subspan(Wire::HDR);

  const bool first = flags & Wire::F_FIRST;
  const bool last = flags & Wire::F_LAST;
  // A message in one packet needs neither the map nor the lock.
  if (first && last) return Message{type, Bytes(body.begin(), body.end())};

  std::lock_guard guard(lock_);
  if (first) {
    auto it = partial_.find(s);
    if (it == partial_.end()) {
      makeRoomForPartialLocked();
      it = partial_.emplace(s, Partial{}).first;
    }
    // A first packet whose number is already being gathered starts that message afresh and makes
    // it the newest; no other message is evicted for it.
    it->second = Partial{{}, ++partialOrder_, type, false};
  }
  auto it = partial_.find(s);
  if (it == partial_.end()) {
    LinkLog::warn(TAG, "orphan chunk seq=" + std::to_string(s) + " " + Wire::name(type));
    return std::nullopt;
  }
  Partial& p = it->second;
  p.op = type;
  if (!p.overflowed) {
    if (p.data.size() + body.size() > maxMessageBytes) {
      LinkLog::warn(TAG, "message seq=" + std::to_string(s) + " " + Wire::name(type) + " over " +
                             std::to_string(maxMessageBytes) + " bytes — dropped");
      p.overflowed = true;
      // The swap gives the memory back, which `clear` need not do. The entry itself stays, so
      // later chunks are swallowed here and not logged as orphans.
      Bytes().swap(p.data);
    } else {
      p.data.insert(p.data.end(), body.begin(), body.end());
    }
  }
  if (!last) return std::nullopt;
  // `p` refers into the map, so its content must be moved out before the erase.
  Partial done = std::move(p);
  partial_.erase(it);
  if (done.overflowed) return std::nullopt;
  return Message{type, std::move(done.data)};
}

// The count of dropped audio survives too, so it covers the object's whole life.
void Framer::reset() {
  std::lock_guard guard(lock_);
  partial_.clear();
  q_.clear();
  bytes_ = 0;
  sheddableQueued_ = 0;
}

}  // namespace tavro
