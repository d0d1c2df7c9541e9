/*
 * Converts between sd-bus messages and the value maps the Bluetooth code works with. The readers
 * nest as the wire format does: interfaces call properties, which open each variant and hand its
 * contents to a reader chosen by signature; the writers mirror that path. Every step advances the
 * cursor held in the message, so containers must be entered and left in strict order. The first
 * negative result is passed straight up, which leaves containers open and an output map partly
 * filled, so a caller should discard both.
 */
#include "Platform/Bluetooth/BusValue.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace tavro {

// Looks at the stored alternative, not at the signature, and converts nothing: an integer 1 gives
// nullopt here. A default-made BusValue holds false, since bool is the variant's first
// alternative.
std::optional<bool> BusValue::asBool() const {
  if (auto* b = std::get_if<bool>(&value)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> BusValue::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
  return std::nullopt;
}

// The pointer leads into this value, so it lasts only until the value is changed or destroyed;
// null when another alternative is held. The list and byte accessors below work the same way.
const std::string* BusValue::asString() const {
  return std::get_if<std::string>(&value);
}

const std::vector<std::string>* BusValue::asStrings() const {
  return std::get_if<std::vector<std::string>>(&value);
}

const Bytes* BusValue::asBytes() const {
  return std::get_if<Bytes>(&value);
}

namespace bus {

namespace {

// T must have exactly the width sd-bus writes for `type`, because the call stores through an
// untyped pointer. The signedness of T decides the widening: the bits 0xFFC4 become -60 as 'n' but
// 65476 as 'q'.
template <class T>
int readInt(sd_bus_message* m, char type, BusValue& out) {
  T v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0) return r;
  out.value = static_cast<std::int64_t>(v);
  return 0;
}

// Reads the contents of a variant whose signature is `contents`; false (cursor unchanged) for a
// type this reader does not keep.
int readVariantContents(sd_bus_message* m, const std::string& contents, BusValue& out) {
  // Returns 1 when a value was read, 0 for a type not kept and a negative errno on failure. The
  // signature is recorded first, so that appendValue can later write the same type back.
  out.signature = contents;
  if (contents == "b") {
    // sd-bus stores a D-Bus boolean as a full int, so a C++ bool here would be overrun.
    int b = 0;
    int r = sd_bus_message_read_basic(m, 'b', &b);
    if (r < 0) return r;
    out.value = b != 0;
    return 1;
  }
  int r = 0;
  if (contents == "y") {
    r = readInt<std::uint8_t>(m, 'y', out);
  } else if (contents == "n") {
    r = readInt<std::int16_t>(m, 'n', out);
  } else if (contents == "q") {
    r = readInt<std::uint16_t>(m, 'q', out);
  } else if (contents == "i") {
    r = readInt<std::int32_t>(m, 'i', out);
  } else if (contents == "u") {
    r = readInt<std::uint32_t>(m, 'u', out);
  } else if (contents == "x") {
    r = readInt<std::int64_t>(m, 'x', out);
  } else if (contents == "t") {
    std::uint64_t v = 0;
    r = sd_bus_message_read_basic(m, 't', &v);
    // Values above the int64 maximum turn negative here; appendValue casts them back to the same
    // 64 bits.
    out.value = static_cast<std::int64_t>(v);
  } else if (contents == "s" || contents == "o" || contents == "g") {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, contents[0], &s);
    // Copied because the characters belong to the message and go away with it.
    if (r >= 0) out.value = std::string(s ? s : "");
  } else if (contents == "as" || contents == "ao") {
    std::vector<std::string> list;
    // Skipping the leading 'a' leaves the element type: "s" for "as", "o" for "ao".
    r = sd_bus_message_enter_container(m, 'a', contents.c_str() + 1);
    if (r < 0) return r;
    // Each read gives a positive result per element, 0 at the end of the array and a negative
    // errno on failure, so the loop's exit has to be told apart afterwards.
    const char* s = nullptr;
    while ((r = sd_bus_message_read_basic(m, contents[1], &s)) > 0) list.emplace_back(s ? s : "");
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    out.value = std::move(list);
  } else if (contents == "ay") {
    Bytes b;
    r = readBytes(m, b);
    out.value = std::move(b);
  } else {
    return 0;
  }
  // The helpers report success as 0, which is raised to 1 here because 0 tells the caller that the
  // value is still unread.
  return r < 0 ? r : 1;
}

}  // namespace

int readBytes(sd_bus_message* m, Bytes& out) {
  const void* p = nullptr;
  std::size_t n = 0;
  int r = sd_bus_message_read_array(m, 'y', &p, &n);
  if (r < 0) return r;
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  // Replaces what `out` held, whereas readStrings adds to it. An empty array gives n = 0 and so an
  // empty result.
  out.assign(bytes, bytes + n);
  return 0;
}

int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readProperties(sd_bus_message* m, BusProperties& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    // The variant's own signature has to be known before it can be entered, and it then selects
    // the reader.
    r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return r;
    BusValue v;
    r = readVariantContents(m, contents ? contents : "", v);
    if (r < 0) return r;
    if (r == 0) {
      // The unread value must be stepped over, since sd-bus refuses to leave a container that
      // still has contents. The property is then simply absent from `out`.
      r = sd_bus_message_skip(m, contents);
      if (r < 0) return r;
    } else {
      // A name that comes twice, or is already in `out`, takes the later value.
      out[name] = std::move(v);
    }
    r = sd_bus_message_exit_container(m);  // the variant
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);  // the entry
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readInterfaces(sd_bus_message* m, BusInterfaces& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read_basic(m, 's', &name);
    if (r < 0) return r;
    // Indexing creates the entry first, so an interface without properties still appears, with an
    // empty map. Properties are merged into an interface already present.
    r = readProperties(m, out[name]);
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// `type` serves twice: whole as the array's element signature, and its first character as the type
// of each element. An empty list still writes a valid empty array.
int appendStrings(sd_bus_message* m, const std::vector<std::string>& list, const char* type) {
  int r = sd_bus_message_open_container(m, 'a', type);
  if (r < 0) return r;
  for (const auto& s : list) {
    r = sd_bus_message_append_basic(m, type[0], s.c_str());
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

int appendValue(sd_bus_message* m, const BusValue& value) {
  // The signature alone picks the wire type. If the stored alternative does not match it, a
  // neutral value is written instead: false, 0, or an empty string, list or byte array.
  const std::string& sig = value.signature;
  int r = sd_bus_message_open_container(m, 'v', sig.c_str());
  if (r < 0) return r;
  if (sig == "b") {
    int b = value.asBool().value_or(false) ? 1 : 0;
    r = sd_bus_message_append_basic(m, 'b', &b);
  } else if (sig == "s" || sig == "o" || sig == "g") {
    const std::string* s = value.asString();
    r = sd_bus_message_append_basic(m, sig[0], s ? s->c_str() : "");
  } else if (sig == "as" || sig == "ao") {
    static const std::vector<std::string> none;
    const auto* list = value.asStrings();
    r = appendStrings(m, list ? *list : none, sig.c_str() + 1);
  } else if (sig == "ay") {
    const Bytes* b = value.asBytes();
    r = sd_bus_message_append_array(m, 'y', b ? b->data() : nullptr, b ? b->size() : 0);
  } else {
    const std::int64_t v = value.asInt().value_or(0);
    // Signatures this writer does not know, such as "d", end in -EINVAL with the variant still
    // open, so the message cannot be sent.
    switch (sig.empty() ? '\0' : sig[0]) {
      case 'y': {
        // Narrowing keeps the low bits without a range check: 300 is sent as the byte 44, and -1
        // as 65535 in the 'q' case.
        auto x = static_cast<std::uint8_t>(v);
        r = sd_bus_message_append_basic(m, 'y', &x);
        break;
      }
      case 'n': {
        auto x = static_cast<std::int16_t>(v);
        r = sd_bus_message_append_basic(m, 'n', &x);
        break;
      }
      case 'q': {
        auto x = static_cast<std::uint16_t>(v);
        r = sd_bus_message_append_basic(m, 'q', &x);
        break;
      }
      case 'i': {
        auto x = static_cast<std::int32_t>(v);
        r = sd_bus_message_append_basic(m, 'i', &x);
        break;
      }
      case 'u': {
        auto x = static_cast<std::uint32_t>(v);
        r = sd_bus_message_append_basic(m, 'u', &x);
        break;
      }
      case 'x': r = sd_bus_message_append_basic(m, 'x', &v); break;
      case 't': {
        auto x = static_cast<std::uint64_t>(v);
        r = sd_bus_message_append_basic(m, 't', &x);
        break;
      }
      default: return -EINVAL;
    }
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

int appendProperties(sd_bus_message* m, const BusProperties& properties) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  for (const auto& [name, value] : properties) {
    // Each dictionary entry is a container of its own, closed before the next opens. Entries go
    // out in name order, as the map is sorted.
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r < 0) return r;
    r = sd_bus_message_append_basic(m, 's', name.c_str());
    if (r < 0) return r;
    r = appendValue(m, value);
    if (r < 0) return r;
    r = sd_bus_message_close_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

int appendInterfaces(sd_bus_message* m, const BusInterfaces& interfaces) {
  int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  for (const auto& [name, properties] : interfaces) {
    r = sd_bus_message_open_container(m, 'e', "sa{sv}");
    if (r < 0) return r;
    r = sd_bus_message_append_basic(m, 's', name.c_str());
    if (r < 0) return r;
    r = appendProperties(m, properties);
    if (r < 0) return r;
    r = sd_bus_message_close_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// Uses find rather than indexing, so a lookup never adds entries. The result points into
// `interfaces` and lasts only as long as that entry does.
const BusValue* find(const BusInterfaces& interfaces, const std::string& interface, const std::string& property) {
  auto i = interfaces.find(interface);
  if (i == interfaces.end()) return nullptr;
  auto p = i->second.find(property);
  return p == i->second.end() ? nullptr : &p->second;
}

}  // namespace bus

}  // namespace tavro
