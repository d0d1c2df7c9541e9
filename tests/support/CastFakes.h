/*
 * Lets a cast controller run in a test without a real link, network or window. Calls going out of
 * the controller become lines of text, while the test plays the other side: it sets the public
 * fields to choose the answers, and calls emit, find or finishPresentation to run the callbacks
 * handed in earlier. Nothing here fires by itself, so the test decides when each event arrives.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cast/CastControl.h"
#include "Cast/CastPorts.h"
#include "Platform/Network/NetError.h"
#include "Platform/UI/Drawing/PictureLayer.h"
#include "TestClock.h"
#include "TestHome.h"

namespace tavro::test {

// Stand-ins for the controller's neighbours. Each writes what it was asked into one shared list
// of lines, so a test reads the order of everything the controller did.
struct CastCalls {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
  // Leaves the list empty, so the next take returns only what was added after this one.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

class FakeSession final : public CastSession {
 public:
  explicit FakeSession(std::shared_ptr<CastCalls> calls) : calls_(std::move(calls)) {}
  bool up = true;
  bool sends = true;
  // Runs at every CAST, before the answer (to look at the controller's state at that moment).
  std::function<void(const std::string&)> onCast;
  bool isUp() const override { return up; }
  bool cast(const std::string& action, const std::optional<std::string>& host) override {
    // Runs before the line is added, so anything the hook causes to be recorded stands ahead of
    // this CAST. The two flags are read after it, so the hook can still change the answer.
    if (onCast) onCast(action);
    // With action "a", host "h" and sends false, the line reads "CAST a h (not sent)".
    calls_->add("CAST " + action + (host ? " " + *host : "") + (up && sends ? "" : " (not sent)"));
    return up && sends;
  }

 private:
  std::shared_ptr<CastCalls> calls_;
};

class FakeReceiver final : public CastReceiving {
 public:
  explicit FakeReceiver(std::shared_ptr<CastCalls> calls) : calls_(std::move(calls)) {}
  std::optional<std::string> refuse;  // start throws this
  void setOnEvent(std::function<void(const CastReceiverEvent&)> onEvent) override { onEvent_ = std::move(onEvent); }
  void start(const std::string& host) override {
    // Recorded before the throw, so a refused start still shows in the list. The refusal stays set
    // and hits later starts too, until the test resets it.
    calls_->add("receiver start " + host);
    if (refuse) throw NetError(EMFILE, *refuse);
  }
  void stop() override { calls_->add("receiver stop"); }
  std::shared_ptr<ui::PictureLayer> layer() const override { return layer_; }
  void emit(const CastReceiverEvent& e) {
    if (onEvent_) onEvent_(e);
  }

 private:
  std::shared_ptr<CastCalls> calls_;
  std::function<void(const CastReceiverEvent&)> onEvent_;
  std::shared_ptr<ui::PictureLayer> layer_ = std::make_shared<ui::PictureLayer>();
};

class FakeFinder final : public CastFinder {
 public:
  explicit FakeFinder(std::shared_ptr<CastCalls> calls) : calls_(std::move(calls)) {}
  void setOnPeer(std::function<void(const CastPeer&)> onPeer) override { onPeer_ = std::move(onPeer); }
  void start() override { calls_->add("discovery start"); }
  void stop() override { calls_->add("discovery stop"); }
  void find(const CastPeer& p) {
    if (onPeer_) onPeer_(p);
  }

 private:
  std::shared_ptr<CastCalls> calls_;
  std::function<void(const CastPeer&)> onPeer_;
};

class FakeScreen final : public CastScreen {
 public:
  explicit FakeScreen(std::shared_ptr<CastCalls> calls) : calls_(std::move(calls)) {}
  bool hasWindow = true;
  std::vector<std::function<void()>> pendingPresentations;
  bool presentReceiver(std::function<void()> presented) override {
    // Without a window the callback is dropped and no line is added.
    if (!hasWindow) return false;
    calls_->add("present");
    pendingPresentations.push_back(std::move(presented));
    return true;
  }
  // The presentation's animation ends.
  void finishPresentation() {
    // The list is emptied before the callbacks run, so one that presents again waits for the next
    // call instead of changing the list being walked.
    for (auto& p : std::exchange(pendingPresentations, {})) p();
  }
  void dismissReceiver() override { calls_->add("dismiss"); }
  void setOrientations(unsigned mask) override { calls_->add("orientations " + std::to_string(mask)); }
  // The line names the timer's state, not the flag: true gives "idle off".
  void setIdleTimerDisabled(bool disabled) override { calls_->add(disabled ? "idle off" : "idle on"); }
  void showBroadcastPicker() override { calls_->add("picker"); }

 private:
  std::shared_ptr<CastCalls> calls_;
};

// A controller's test: a fresh app home, the virtual clock, and the four neighbours writing into
// one list of calls.
class ControlTest : public ::testing::Test {
 protected:
  ScopedAppHome home;
  ScopedVirtualClock clock;
  // Must stay declared above the four fakes, whose initializers copy it.
  std::shared_ptr<CastCalls> calls = std::make_shared<CastCalls>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(calls);
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>(calls);
  std::shared_ptr<FakeFinder> finder = std::make_shared<FakeFinder>(calls);
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>(calls);
  // Empty until a test makes one. Being last, it is released before the fakes, the clock and the
  // home.
  std::shared_ptr<CastControl> control;
};

}  // namespace tavro::test
