#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "Base/Bytes.h"

namespace tavro {

// Cuts outgoing messages into packets that fit the link and queues them for the central's
// writer; reassembles incoming packets into messages. A packet is the type, the flags (first,
// last), the message's 16-bit sequence number (big-endian) and a piece of the payload.
class Framer {
 public:
  struct Message {
    std::uint8_t op = 0;
    Bytes payload;
  };

  static constexpr int maxQueued = 512;  // from this length on the queue sheds before it adds
  static constexpr int hardCap = 1024;   // at this length it refuses
  // Bounds of reassembly against outside input: the bytes of one gathered message and the
  // number of messages gathered at once (the oldest unfinished one goes first).
  static constexpr std::size_t maxMessageBytes = 1u << 20;
  static constexpr std::size_t maxUnfinished = 64;

  Framer() = default;
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // The number of packets a payload of `bytes` bytes takes on a link with this ATT MTU.
  static std::size_t packetsFor(std::size_t bytes, int mtu);

  // Cuts the message into packets for a link with this ATT MTU and queues them. Sheds or
  // refuses packets when the queue is full; the caller is not told.
  void offer(std::uint8_t op, std::span<const std::uint8_t> payload, int mtu);

  std::optional<Bytes> poll();
  std::optional<Bytes> peek() const;
  std::int64_t queuedBytes() const;
  bool isEmpty() const;
  std::size_t queuedPackets() const;

  // The message this packet completes, if any.
  std::optional<Message> accept(std::span<const std::uint8_t> packet);

  // Forgets everything queued and half gathered. The sequence number carries on.
  void reset();

  std::int64_t droppedAudio() const;
  std::size_t unfinishedMessages() const;

 private:
  struct Entry {
    std::uint8_t op;
    Bytes pkt;
  };
  struct Partial {
    Bytes data;
    std::uint64_t order = 0;
    std::uint8_t op = 0;
    bool overflowed = false;  // over the size bound: the rest of it is swallowed
  };

  void pushLocked(std::uint8_t op, Bytes pkt);
  bool shedOneLocked();
  void makeRoomForPartialLocked();

  mutable std::mutex lock_;
  std::deque<Entry> q_;
  std::uint16_t seq_ = 0;
  std::int64_t droppedAudio_ = 0;
  std::int64_t bytes_ = 0;
  int sheddableQueued_ = 0;
  std::map<std::uint16_t, Partial> partial_;
  std::uint64_t partialOrder_ = 0;
};

}  // namespace tavro
