#pragma once

// The radio's own records, shared by the files of SimRadio. Not for use outside it.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bluetooth/SimRadio.h"

namespace tavro {

inline bool inList(const std::vector<Uuid>& list, const Uuid& u) {
  return std::find(list.begin(), list.end(), u) != list.end();
}

struct SimRadio::Holder {
  bool connected = false;
  Timer connectTimer;
  std::uint64_t generation = 0;
  int credits = 0;
  std::deque<Packet> tx;
  std::set<Uuid> services;
  std::set<std::pair<Uuid, Uuid>> subscribed;
};

struct SimRadio::Record {
  Uuid id;
  BluetoothAddress address{};
  EndpointId owner = 0;  // the peripheral's endpoint; 0 once it left or took another address
  // What the peripheral says of itself: its name, MTU wish and link when it opens, its database
  // and its advertisement later. A peripheral that takes a new address keeps all of it.
  struct Description {
    std::optional<std::string> name;
    int preferredMtu = DEFAULT_PERIPHERAL_MTU;
    LinkModel link;
    std::vector<GattServiceInfo> gatt;
    std::optional<std::string> localName;
    std::vector<Uuid> advertisedServices;
    int rssi = 0;
  } self;

  bool advertising = false;
  Timer advertisingTimer;

  bool linked = false;
  int mtu = MIN_MTU;
  Instant anchor{};
  std::int64_t lastTick = -1;
  std::int64_t armedTick = -1;
  Timer tickTimer;
  std::map<EndpointId, Holder> holders;
  std::deque<Packet> notifications;
  int notifyCredits = 0;

  int refuseCount = 0;
  std::optional<std::string> refuseError;
  std::optional<std::string> discoveryError;
  std::optional<std::string> subscribeError;
  bool holdCredits = false;
  Stats stats;
};

struct SimRadio::Endpoint {
  Sink sink;
  bool central = false;
  bool peripheral = false;
  std::string restoreId;
  bool stateReported = false;
  Timer stateTimer;
  bool scanning = false;
  bool duplicates = false;
  std::vector<Uuid> filter;
  std::set<Uuid> reported;
  Uuid record;
};

}  // namespace tavro
