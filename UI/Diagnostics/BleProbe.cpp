/*
 * Runs one timed Bluetooth scan at a time and turns what it hears into a device list, a verdict
 * and a text report. A run waits until the manager reports a usable state, then either is refused
 * or scans until the timer ends it. Each advertisement is merged into a map keyed by device id,
 * and the published list is a sorted copy of that map. The callback is handed over once, at
 * refusal or at the end, and the state is reset before it is called.
 */
#include "UI/Diagnostics/BleProbe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Link/Companion.h"
#include "Link/Wire.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"
#include "Platform/System/DeviceFacts.h"
#include "UI/Diagnostics/ReportText.h"

namespace tavro {

namespace {

using ReportText::label;

std::string bluetoothWord(ManagerState s) {
  switch (s) {
    case ManagerState::resetting: return "resetting";
    case ManagerState::unsupported: return "NO ADAPTER";
    case ManagerState::unauthorized: return "not allowed";
    case ManagerState::poweredOff: return "OFF";
    case ManagerState::poweredOn: return "on";
    default: return "unknown";
  }
}

// The switch has no default; a value outside the listed ones falls through to "unknown" below.
std::string permissionWord(BluetoothAuthorization a) {
  switch (a) {
    case BluetoothAuthorization::notDetermined: return "not asked yet";
    case BluetoothAuthorization::restricted: return "RESTRICTED";
    case BluetoothAuthorization::denied: return "DENIED";
    case BluetoothAuthorization::allowedAlways: return "allowed";
  }
  return "unknown";
}

std::string companionWord(const Companion::Phase& phase) {
  using K = Companion::Phase::Kind;
  switch (phase.kind) {
    case K::searching: return "running, searching";
    case K::connected: return "connected";
    case K::awaitingApproval: return "connected, waiting for approval";
    case K::notPaired: return "not paired";
  }
  return "not paired";
}

std::string lowered(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which the
  // bytes of a non-ASCII device name can be where char is signed.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string deviceLine(const BleProbe::Seen& d) {
  char numbers[64];
  // Pads the signal to four places and the count to three so that usual values line up, as in "-67
  // dBm  x12". Even the longest 64-bit values fit into the buffer.
  std::snprintf(numbers, sizeof numbers, "  %4lld dBm  x%-3lld  ", static_cast<long long>(d.rssi),
                static_cast<long long>(d.count));
  std::string out = d.ours ? "  ** " : "     ";
  out += d.id.upper().substr(0, 8);
  out += numbers;
  out += d.name.value_or("(no name)");
  // Connected is tested first because such an entry is also marked as ours and would otherwise get
  // the weaker note. A device that listed only other services gets no note.
  if (d.connected) {
    out += "   CONNECTED TO THIS PHONE";
  } else if (d.ours) {
    out += "   ULVO COMPANION SERVICE";
  } else if (!d.uuidsListed) {
    out += "   (no uuids in the advert)";
  }
  return out + "\n";
}

}  // namespace

BleProbe::BleProbe() = default;

BleProbe::~BleProbe() {
  // The timer's callback holds a bare `this`, so it is cancelled before anything else goes. The
  // pending callback of a run is not called.
  scanTimer_.cancel();
  // No callback of the manager starts after this; dropping it ends its scan.
  if (cm_) cm_->close();
}

void BleProbe::run(Done done) {
  if (running()) {
    if (done) done(S::t("scan_running"), environment(), false);
    return;
  }
  running = true;
  scanning_ = false;
  error_.clear();
  seen_.clear();
  devices = std::vector<Seen>{};
  done_ = std::move(done);
  LinkLog::note(TAG, "diagnostic scan: unfiltered, " + std::to_string(seconds) + " s");
  // The manager is kept between runs. One that already knows its state need not report it again,
  // so a later run asks for it directly instead of waiting.
  if (cm_) {
    consider(*cm_);
    return;
  }
  // On the main queue and without the power alert: the probe asks nobody to turn Bluetooth on.
  // Its first state report comes later and continues the run.
  CentralOptions options;
  options.showPowerAlert = false;
  cm_ = CentralManager::make(*this, DispatchQueue::main(), options);
}

void BleProbe::didUpdateState() {
  if (cm_) consider(*cm_);
}

void BleProbe::consider(CentralManager& manager) {
  // State reports can arrive at any time. Outside a run they are ignored, and during a scan a
  // repeated "powered on" must not start a second scan and timer.
  if (!running() || scanning_) return;
  switch (manager.state()) {
    case ManagerState::unsupported: refuse(S::t("no_bt_adapter"), "unsupported"); return;
    case ManagerState::unauthorized:
      refuse(S::tr("scan_refused_ios",
                   "Ulvo Tavro is not allowed to use Bluetooth. Most systems allow it to the users of the bluetooth "
                   "group; join it, then scan again."),
             "not allowed");
      return;
    case ManagerState::poweredOff: refuse(S::t("bt_off_scan"), "bluetooth off"); return;
    case ManagerState::poweredOn: begin(manager); return;
    default:
      // Not known yet or resetting: the next state report decides.
      return;
  }
}

// Ends a run that never began to scan; its report is the environment block alone.
void BleProbe::refuse(const std::string& text, const std::string& why) {
  error_ = why;
  running = false;
  LinkLog::warn(TAG, "diagnostic scan refused: " + why);
  // The callback is moved out and the member cleared before the call, so that it may start a new
  // run from inside without having that run's callback wiped afterwards.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(text, environment(), false);
}

void BleProbe::begin(CentralManager& manager) {
  scanning_ = true;
  // Devices already connected with the service are entered first, since they may not advertise
  // during the scan. Their signal of 0 sorts above real negative readings and stays: a later
  // report of -60 is not greater than 0.
  for (const auto& p : manager.retrieveConnectedPeripherals({Wire::service()})) {
    Seen s;
    s.id = p->identifier();
    s.name = p->name();
    s.rssi = 0;
    s.ours = s.uuidsListed = s.connected = true;
    seen_[s.id] = s;
  }
  publish();
  ScanOptions options;
  // Repeated reports are what let the count grow and a stronger signal replace a weaker one.
  options.allowDuplicates = true;
  // The empty list sets no service filter; record() picks out the companion service itself.
  manager.scanForPeripherals({}, options);
  scanTimer_ = DispatchQueue::main().timer(std::chrono::seconds(seconds), [this] { finish(); });
}

void BleProbe::didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                           int rssi) {
  if (peripheral) record(*peripheral, advertisement, rssi);
}

// Merges one advertisement into the device's entry. What was learned earlier is kept: a later
// packet without service UUIDs or a name does not clear the marks or the name.
void BleProbe::record(const Peripheral& peripheral, const AdvertisementData& advertisement, int rssi) {
  const Uuid id = peripheral.identifier();
  auto it = seen_.find(id);
  Seen e;
  if (it != seen_.end()) {
    e = it->second;
  } else {
    e.id = id;
  }
  e.count += 1;
  // The "not available" value is positive and would beat every real reading for good. Reports of
  // -80, 127 and -62 leave -62.
  if (rssi != RSSI_UNAVAILABLE && rssi > e.rssi) e.rssi = rssi;
  if (advertisement.localName && !advertisement.localName->empty()) e.name = advertisement.localName;
  std::vector<Uuid> listed = advertisement.serviceUuids;
  // UUIDs from the overflow area count as listed too, so a companion service found only there
  // still marks the device as ours.
  listed.insert(listed.end(), advertisement.overflowServiceUuids.begin(), advertisement.overflowServiceUuids.end());
  if (!listed.empty()) {
    e.uuidsListed = true;
    if (std::find(listed.begin(), listed.end(), Wire::service()) != listed.end()) e.ours = true;
  }
  // The peripheral's own name is a fallback; a name from an advertisement replaces it when one
  // arrives.
  if (!e.name) e.name = peripheral.name();
  seen_[id] = e;
  // Only a device's first report republishes the list, which spares observers an update per
  // packet. Newer counts and signals show up with the next new device or at the end.
  if (e.count == 1) publish();
}

void BleProbe::publish() {
  std::vector<Seen> list;
  list.reserve(seen_.size());
  for (const auto& [id, s] : seen_) list.push_back(s);
  // Ours at -90 comes before a stranger at -40; within each group the stronger signal leads. Equal
  // entries keep the map's id order.
  std::stable_sort(list.begin(), list.end(), [](const Seen& a, const Seen& b) {
    if (a.ours != b.ours) return a.ours;
    return a.rssi > b.rssi;
  });
  devices = std::move(list);
}

void BleProbe::finish() {
  if (!running()) return;
  if (cm_) cm_->stopScan();
  scanning_ = false;
  running = false;
  // Has to come before reportText(), which reads the published list and would otherwise show
  // outdated counts and signals.
  publish();
  const std::string v = verdict();
  LinkLog::note(TAG, "diagnostic scan finished: " + v);
  const std::string r = reportText();
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(v, r, oursCount() > 0);
}

std::int64_t BleProbe::oursCount() const {
  return std::count_if(seen_.begin(), seen_.end(), [](const auto& kv) { return kv.second.ours; });
}

std::vector<BleProbe::Seen> BleProbe::namedLikeGlasses() const {
  std::vector<Seen> out;
  for (const auto& [id, s] : seen_) {
    if (s.ours || !s.name) continue;
    const std::string n = lowered(*s.name);
    // The names are matched in lower case and anywhere in the text, except the last one, which
    // must stand at the start: "Prima3" does not match it.
    const bool like = n.find("inmo") != std::string::npos || n.find("air3") != std::string::npos ||
                      n.find("air 3") != std::string::npos || n.find("pexal") != std::string::npos ||
                      n.find("ulvo") != std::string::npos || n.rfind("ima3", 0) == 0;
    if (like) out.push_back(s);
  }
  return out;
}

// The order decides the answer: a companion device wins over everything, then an empty scan, then
// a likely name without the service, and last the plain number of devices. The name given is the
// first in id order, not the one with the strongest signal.
std::string BleProbe::verdict() const {
  if (const auto ours = oursCount(); ours > 0) return S::t("scan_found_ours", ours);
  if (seen_.empty()) return S::t("scan_saw_nothing", std::int64_t(seconds));
  if (const auto named = namedLikeGlasses(); !named.empty()) return S::t("scan_glasses_silent", *named.front().name);
  return S::t("scan_no_ulvo", static_cast<std::int64_t>(seen_.size()));
}

// Reads the shared companion link and not this probe's manager, so it needs no run and also serves
// refused and turned-away calls.
std::string BleProbe::environment() {
  Companion& c = Companion::shared();
  const auto pinned = c.ble().pinnedId();
  std::string out = "---- phone ----\n";
  out += label("model") + Companion::modelName() + "\n";
  out += label("system") + DeviceFacts::systemName() + "\n";
  out += label("bluetooth") + bluetoothWord(c.ble().bluetoothState()) + "\n";
  out += label("permission") + permissionWord(CentralManager::authorization()) + "\n";
  out += label("companion") + companionWord(c.phase()) + "\n";
  out += label("pinned") + (pinned ? pinned->upper() : std::string("none")) + " " + c.ble().pinnedName() + "\n";
  return out;
}

std::string BleProbe::reportText() const {
  std::string out = environment();
  out += "\n---- scan ----\n";
  out += label("looked for") + std::to_string(seconds) + " s, unfiltered, duplicates on\n";
  out += label("our service") + Wire::service().upper() + "\n";
  out += label("scan error") + (error_.empty() ? std::string("none") : error_) + "\n";
  out += label("devices seen") + std::to_string(seen_.size()) + "   of ours: " + std::to_string(oursCount()) + "\n\n";
  if (seen_.empty()) {
    out += "(nothing at all)\n";
  } else {
    for (const Seen& d : devices()) out += deviceLine(d);
  }
  out += "\n---- link ----\n" + Companion::shared().ble().describe();
  // The log section is left out when the log is empty and otherwise holds just its last LOG_LINES
  // lines.
  if (const std::string log = LinkLog::text(); !log.empty()) {
    out += "\n---- log ----\n" + ReportText::lastLines(log, LOG_LINES);
  }
  return out;
}

}  // namespace tavro
