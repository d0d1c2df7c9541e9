#include "Cast/CastBeacon.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

#include "Base/Utf8.h"
#include "Cast/CastNet.h"
#include "Cast/CastShared.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/Lan.h"
#include "Platform/Network/Udp.h"

namespace tavro {

namespace {

// The code point that ends at `end` (exclusive) in valid UTF-8, and its length.
std::pair<char32_t, std::size_t> lastCodePoint(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + start;
  const std::size_t len = end - start;
  char32_t c = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return {c, len};
}

std::pair<char32_t, std::size_t> firstCodePoint(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  const std::size_t len = p[0] < 0x80 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return {c, len};
}

// Unicode's White_Space set: blanks and line ends of every script.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimmed(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    auto [c, len] = firstCodePoint(s, begin);
    if (!isWhiteSpace(c)) break;
    begin += len;
  }
  while (end > begin) {
    auto [c, len] = lastCodePoint(s, end);
    if (!isWhiteSpace(c)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::shared_ptr<CastBeacon> CastBeacon::make(OnPeer onPeer) {
  return std::shared_ptr<CastBeacon>(new CastBeacon(std::move(onPeer)));
}

void CastBeacon::start() {
  const bool anySender = Lan::loopback();
  const std::optional<CastNet::WifiAddress> lan = anySender ? std::nullopt : CastNet::wifi();
  const int fd = Udp::open();
  if (fd < 0) return;
  Udp::setBeaconOptions(fd, 1);
  if (!Udp::bind(fd, Lan::beaconAddress(), CastShared::beaconPort)) {
    Udp::close(fd);
    return;
  }
  {
    std::lock_guard guard(lock_);
    fd_ = fd;
    running_ = true;
  }
  std::weak_ptr<CastBeacon> weak = weak_from_this();
  startNamedThread("vezidive-beacon", [weak, fd, anySender, lan] {
    // The thread keeps the beacon for as long as it runs; one already gone does nothing. Either
    // way the thread owns the descriptor's close, so no number is used after it is closed: under
    // the lock that `stop` shuts the socket down under.
    if (auto self = weak.lock()) {
      self->loop(fd, anySender, lan);
      std::lock_guard guard(self->lock_);
      Udp::close(fd);
      return;
    }
    Udp::close(fd);
  }).detach();
}

bool CastBeacon::isRunning() const {
  std::lock_guard guard(lock_);
  return running_;
}

bool CastBeacon::runsOn(int socket) const {
  std::lock_guard guard(lock_);
  return running_ && fd_ == socket;
}

void CastBeacon::stop() {
  {
    std::lock_guard guard(lock_);
    running_ = false;
    // Wakes a waiting receive at once. The thread cannot have closed the socket yet: it closes it
    // under this lock, after it has seen it is no longer its beacon's.
    if (fd_ >= 0) Udp::shutdownBoth(fd_);
    fd_ = -1;
  }
  // And the pause between probes.
  stopped_.notify_all();
}

void CastBeacon::send(int socket, const std::string& text, const std::string& address) {
  Udp::sendTo(socket, text, address, CastShared::beaconPort);
}

bool CastBeacon::hears(const std::optional<CastNet::WifiAddress>& lan, const sockaddr_in& source) {
  return lan && CastNet::inSubnet(*lan, source.sin_addr);
}

void CastBeacon::loop(int socket, bool anySender, const std::optional<CastNet::WifiAddress>& lan) {
  const auto clock = Clock::sharedPtr();  // kept: the pause below may outlast a test's clock swap
  // A thread whose beacon was stopped and started again leaves its socket to the new one's.
  for (int pass = 0; pass < 3; ++pass) {
    if (!runsOn(socket)) continue;
    send(socket, PROBE, Lan::broadcastAddress());
    std::unique_lock guard(lock_);
    clock->waitUntil(guard, stopped_, clock->now() + std::chrono::microseconds(300000),
                     [&] { return !running_ || fd_ != socket; });
  }
  std::vector<std::uint8_t> buffer(MAX_DATAGRAM);
  while (runsOn(socket)) {
    sockaddr_in source{};
    const long n = Udp::receiveFrom(socket, buffer.data(), buffer.size(), source);
    if (n <= 0) continue;
    if (!anySender && !hears(lan, source)) continue;
    if (auto peer = parse(buffer.data(), static_cast<std::size_t>(n), source)) {
      if (onPeer_) onPeer_(*peer);
    }
  }
}

std::optional<CastPeer> CastBeacon::parse(const std::uint8_t* data, std::size_t count, const sockaddr_in& source) {
  const std::string text =
      trimmed(Utf8::repair(std::string_view(reinterpret_cast<const char*>(data), std::min(count, MAX_DATAGRAM))));
  if (text.rfind(magic, 0) != 0) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  while (fields.size() < 4) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) break;
    fields.push_back(rest.substr(0, space));
    rest.remove_prefix(space + 1);
  }
  fields.push_back(rest);
  if (fields.size() < 5 || fields[1] != "ANNOUNCE") return std::nullopt;
  auto port = parseInteger(fields[3]);
  if (!port) return std::nullopt;
  auto host = CastNet::ntop(source.sin_addr);
  if (!host) return std::nullopt;
  return CastPeer{*host, *port, std::string(fields[4])};
}

}  // namespace tavro
