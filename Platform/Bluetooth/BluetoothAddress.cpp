#include "Platform/Bluetooth/BluetoothAddress.h"

#include <cstdio>

namespace tavro {

Uuid identifierForAddress(const BluetoothAddress& address) {
  // FNV-1a over the address spreads different devices over the leading digits, which makes
  // identifiers easy to tell apart in logs; the address itself stays readable at the end.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : address) {
    h ^= b;
    h *= 16777619u;
  }
  Uuid u;
  u.bytes = {static_cast<std::uint8_t>(h >> 24),
             static_cast<std::uint8_t>(h >> 16),
             static_cast<std::uint8_t>(h >> 8),
             static_cast<std::uint8_t>(h),
             0xB1,
             0xE0,
             0x80,  // version 8: a custom layout
             0x00,
             0x80,  // RFC 4122 variant
             0x00};
  for (int i = 0; i < 6; ++i) u.bytes[10 + i] = address[i];
  return u;
}

std::string formatAddress(const BluetoothAddress& address) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  return buf;
}

std::optional<BluetoothAddress> parseAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  BluetoothAddress a{};
  for (int i = 0; i < 6; ++i) {
    std::size_t at = static_cast<std::size_t>(i) * 3;
    if (i > 0 && text[at - 1] != ':') return std::nullopt;
    int hi = hex(text[at]), lo = hex(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return a;
}

BluetoothAddress randomAddress() {
  Uuid r = Uuid::random();
  BluetoothAddress a{};
  for (int i = 0; i < 6; ++i) a[static_cast<std::size_t>(i)] = r.bytes[static_cast<std::size_t>(i)];
  a[0] |= 0xC0;  // static random address
  return a;
}

}  // namespace tavro
