/*
 * Supplies what the Bluetooth probe's tests need: extra devices on the simulated radio, a
 * peripheral for hand-fed reports, and a fixture that sends new central managers to that same
 * radio. A test passes collect() to the probe as its completion callback and then reads the
 * outcomes from `results`. The manager factory is process-wide, so it is installed in SetUp and
 * removed in TearDown.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CompanionFixture.h"
#include "Platform/Bluetooth/CentralManager.h"
#include "Platform/Bluetooth/SimCentralManager.h"
#include "Platform/Bluetooth/SimPeripheral.h"
#include "UI/Diagnostics/BleProbe.h"

namespace tavro::test {

// A device that advertises on the simulated radio and does nothing else.
class Bystander final : private SimPeripheralDelegate {
 public:
  // The device name goes into the peripheral's configuration and the local name into its
  // advertisement. They are independent, and either can be absent. Advertising starts in the
  // constructor, so the device is on air as soon as it exists.
  Bystander(SimRadio& radio, std::optional<std::string> deviceName, std::optional<std::string> localName,
            std::vector<Uuid> services, int rssi)
      : peripheral_(radio.connect(), config(std::move(deviceName)), *this, queue_) {
    peripheral_.startAdvertising(std::move(localName), std::move(services), rssi);
  }
  Uuid identifier() const { return peripheral_.identifier(); }

 private:
  static SimPeripheral::Config config(std::optional<std::string> name) {
    SimPeripheral::Config c;
    c.name = std::move(name);
    return c;
  }
  void linkUp(int) override {}
  void linkDown(const MaybeError&) override {}
  void written(const Uuid&, const Uuid&, const Bytes&) override {}
  void subscriptionChanged(const Uuid&, const Uuid&, bool) override {}
  void readyToNotify() override {}
  void radioLost() override {}

  // Declared before peripheral_, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the queue outlives its user.
  DispatchQueue queue_{"bystander"};
  SimPeripheral peripheral_;
};

// A peripheral as a manager hands it over, for reports fed to the probe by hand.
class StubPeripheral final : public Peripheral {
 public:
  // Only the identifier and name vary. The state stays disconnected, there are no services, and
  // requests do nothing, so a test cannot get further than discovery with it.
  StubPeripheral(Uuid id, std::optional<std::string> name) : id_(id), name_(std::move(name)) {}
  Uuid identifier() const override { return id_; }
  std::optional<std::string> name() const override { return name_; }
  PeripheralState state() const override { return PeripheralState::disconnected; }
  void setDelegate(PeripheralDelegate*) override {}
  std::vector<std::shared_ptr<Service>> services() const override { return {}; }
  void discoverServices(const std::vector<Uuid>&) override {}
  void discoverCharacteristics(const std::vector<Uuid>&, const std::shared_ptr<Service>&) override {}
  void setNotifyValue(bool, const std::shared_ptr<Characteristic>&) override {}
  int maximumWriteLengthWithoutResponse() const override { return 20; }
  bool canSendWriteWithoutResponse() const override { return false; }
  void writeWithoutResponse(const Bytes&, const std::shared_ptr<Characteristic>&) override {}

 private:
  Uuid id_;
  std::optional<std::string> name_;
};

// The session on the simulated radio, with every central manager the process makes (the probe's
// own) on the same radio.
class ProbeFixture : public CompanionFixture {
 protected:
  struct Result {
    std::string verdict;
    std::string report;
    bool found = false;
  };

  void SetUp() override {
    // Has to run first, because the factory below copies `radio`. The lambda holds that copy and
    // not the fixture, and opens a separate connection for each call.
    CompanionFixture::SetUp();
    CentralManager::setDefaultFactory(SimCentralManager::factory([r = radio] { return r->connect(); }));
    CentralManager::forgetAuthorization();
  }
  void TearDown() override {
    // Clears the factory before the base fixture is torn down, so later managers are no longer put
    // on this test's radio.
    CentralManager::setDefaultFactory({});
    CompanionFixture::TearDown();
  }

  BleProbe::Done collect() {
    // Captures the fixture, so the callback must not run after the test has ended. Each call
    // appends an entry, which makes a repeated completion visible as an extra result.
    return [this](const std::string& v, const std::string& r, bool found) { results.push_back({v, r, found}); };
  }

  std::vector<Result> results;
};

}  // namespace tavro::test
