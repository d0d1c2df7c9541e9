#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Base/Uuid.h"
#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observe/Published.h"

namespace tavro {

// The diagnostic Bluetooth scan behind the find-the-glasses screen: one unfiltered scan of
// `seconds` with duplicates, on a central manager of its own beside the link's, recording every
// device that advertises and marking those that offer the companion service. Each run ends with
// a verdict, a plain-text report and whether a device of the companion service was seen. It only
// scans: pairing from its list goes through the session. Main thread only.
class BleProbe final : public ObservableObject, public CentralDelegate {
 public:
  static constexpr const char* TAG = "TavroProbe";
  static constexpr int seconds = 9;
  // The log lines a report keeps.
  static constexpr std::size_t LOG_LINES = 120;
  // The platform's RSSI for "not available".
  static constexpr int RSSI_UNAVAILABLE = 127;
  // A device's signal before any usable report.
  static constexpr std::int64_t RSSI_NONE = -127;

  // One device of a run.
  struct Seen {
    Uuid id;
    std::optional<std::string> name;  // the best name known
    std::int64_t rssi = RSSI_NONE;    // the strongest report; 0 for one entered as connected
    std::int64_t count = 0;           // advertisement reports in this run
    bool ours = false;                // offers the companion service
    bool uuidsListed = false;         // an advertisement listed service UUIDs
    bool connected = false;           // connected to the phone with the service when the scan began
    bool operator==(const Seen&) const = default;
  };

  // Verdict, report and whether a device of the companion service was seen.
  using Done = std::function<void(const std::string& verdict, const std::string& report, bool found)>;

  // True from an accepted run until it is refused or finished.
  Published<bool> running{this, false};
  // The devices of the run, companion-service devices first, then the strongest signal first.
  Published<std::vector<Seen>> devices{this, {}};

  // Makes no manager and asks for no permission yet.
  BleProbe();
  ~BleProbe() override;
  BleProbe(const BleProbe&) = delete;
  BleProbe& operator=(const BleProbe&) = delete;

  // Starts a run and returns at once; `done` hears its end. While a run goes on, `done` is
  // called at once with the scan-running text instead, and the going run keeps its own.
  void run(Done done);

  // The block about the phone and the companion link that opens every report.
  static std::string environment();

  // What the probe's manager reports (on the main queue, where the manager calls back).
  void didUpdateState() override;
  void didDiscover(const std::shared_ptr<Peripheral>& peripheral, const AdvertisementData& advertisement,
                   int rssi) override;

 private:
  void willRestoreState(const std::vector<std::shared_ptr<Peripheral>>&) override {}
  void didConnect(const std::shared_ptr<Peripheral>&) override {}
  void didFailToConnect(const std::shared_ptr<Peripheral>&, const MaybeError&) override {}
  void didDisconnect(const std::shared_ptr<Peripheral>&, const MaybeError&) override {}

  void consider(CentralManager& manager);
  void begin(CentralManager& manager);
  void refuse(const std::string& text, const std::string& why);
  void publish();
  void finish();
  std::string verdict() const;
  std::string reportText() const;
  std::int64_t oursCount() const;
  void record(const Peripheral& peripheral, const AdvertisementData& advertisement, int rssi);
  std::vector<Seen> namedLikeGlasses() const;

  std::unique_ptr<CentralManager> cm_;
  std::map<Uuid, Seen> seen_;
  bool scanning_ = false;
  std::string error_;  // why the last run was refused
  Done done_;
  // After the manager, so it goes first: a probe released mid-scan never finishes.
  Timer scanTimer_;
};

}  // namespace tavro
