#pragma once

// Property values as D-Bus carries them inside variants, and readers and writers for the
// property dictionaries of the Properties and ObjectManager interfaces. Shared by the BlueZ
// central manager and the stand-in BlueZ.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/Bytes.h"

typedef struct sd_bus_message sd_bus_message;

namespace tavro {

// One property value: booleans, integers of every width, strings and object paths, string and
// path arrays, and byte arrays. Values of other types are skipped when read.
struct BusValue {
  std::string signature;  // "b", "y", "n", "q", "i", "u", "x", "t", "s", "o", "as", "ao" or "ay"
  std::variant<bool, std::int64_t, std::string, std::vector<std::string>, Bytes> value;

  static BusValue boolean(bool b) { return {"b", b}; }
  static BusValue int16(int v) { return {"n", static_cast<std::int64_t>(v)}; }
  static BusValue uint16(int v) { return {"q", static_cast<std::int64_t>(v)}; }
  static BusValue uint32(std::uint32_t v) { return {"u", static_cast<std::int64_t>(v)}; }
  static BusValue string(std::string s) { return {"s", std::move(s)}; }
  static BusValue path(std::string p) { return {"o", std::move(p)}; }
  static BusValue strings(std::vector<std::string> list) { return {"as", std::move(list)}; }
  static BusValue paths(std::vector<std::string> list) { return {"ao", std::move(list)}; }
  static BusValue bytes(Bytes b) { return {"ay", std::move(b)}; }

  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInt() const;
  // Strings and object paths.
  const std::string* asString() const;
  const std::vector<std::string>* asStrings() const;
  const Bytes* asBytes() const;

  bool operator==(const BusValue&) const = default;
};

using BusProperties = std::map<std::string, BusValue>;
// Interface name -> its properties, as InterfacesAdded and GetManagedObjects carry them.
using BusInterfaces = std::map<std::string, BusProperties>;

namespace bus {

// Each reads what the cursor stands on and returns a negative errno on malformed input.
int readProperties(sd_bus_message* m, BusProperties& out);          // a{sv}
int readInterfaces(sd_bus_message* m, BusInterfaces& out);          // a{sa{sv}}
int readStrings(sd_bus_message* m, std::vector<std::string>& out);  // as
int readBytes(sd_bus_message* m, Bytes& out);                       // ay

int appendValue(sd_bus_message* m, const BusValue& value);  // v
int appendProperties(sd_bus_message* m, const BusProperties& properties);
int appendInterfaces(sd_bus_message* m, const BusInterfaces& interfaces);
int appendStrings(sd_bus_message* m, const std::vector<std::string>& list, const char* type = "s");

// The property of an interface, or null.
const BusValue* find(const BusInterfaces& interfaces, const std::string& interface, const std::string& property);

}  // namespace bus

}  // namespace tavro
