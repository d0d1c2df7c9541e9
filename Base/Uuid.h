#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// A 128-bit identifier with its 8-4-4-4-12 hexadecimal text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Parses the 36-character form in either case; nothing for anything else.
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) identifier from the system's random source.
  static Uuid random();

  std::string upper() const;
  std::string lower() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace tavro
