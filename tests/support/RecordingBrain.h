#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Link/CompanionBrain.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace tavro::test {

// An assistant that writes down every call as a line ("onMode translate,en,de,true") with the
// queue it came on, and keeps the session's send callback and refusal callback for the test.
class RecordingBrain final : public CompanionBrain {
 public:
  explicit RecordingBrain(Send out) : out_(std::move(out)) {}

  // A factory that makes one brain and hands it to `into` as well.
  static Factory factory(std::shared_ptr<RecordingBrain>& into) {
    return [&into](Send out) {
      into = std::make_shared<RecordingBrain>(std::move(out));
      return into;
    };
  }

  void start() override { add("start"); }
  void cool() override { add("cool"); }
  void retryPhoneMic() override { add("retryPhoneMic"); }
  void requestCalendarAccess() override { add("requestCalendarAccess"); }
  void finish(std::chrono::milliseconds) override { add("finish"); }
  void setOnMicRefused(MicRefused onMicRefused) override {
    std::lock_guard guard(lock_);
    refused_ = std::move(onMicRefused);
  }

  void onAudio(std::span<const std::uint8_t> payload) override { add("onAudio " + std::to_string(payload.size())); }
  void onSpeech(bool talking) override { add(std::string("onSpeech ") + (talking ? "true" : "false")); }
  void setWakeName(const std::optional<std::string>& name) override { add("setWakeName " + name.value_or("(none)")); }
  void onMode(const std::optional<std::string>& mode, const std::optional<std::string>& source,
              const std::optional<std::string>& target, bool speakers) override {
    add("onMode " + mode.value_or("(none)") + "," + source.value_or("(none)") + "," + target.value_or("(none)") + "," +
        (speakers ? "true" : "false"));
  }
  void onWake(const std::optional<std::string>& text) override { add("onWake " + text.value_or("(none)")); }
  void onCancel() override { add("onCancel"); }
  void onHud(bool open) override { add(std::string("onHud ") + (open ? "true" : "false")); }
  void onGlassesTalking(bool talking) override { add(std::string("onGlassesTalking ") + (talking ? "true" : "false")); }
  void onRemembered(const std::optional<std::string>& q, const std::optional<std::string>& a) override {
    add("onRemembered " + q.value_or("(none)") + "|" + a.value_or("(none)"));
  }

  // The calls since the last take.
  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    queues_.clear();
    return std::exchange(calls_, {});
  }
  // The labels of the queues the calls since the last take came on, in order of first appearance.
  std::vector<std::string> queues() const {
    std::lock_guard guard(lock_);
    return queues_;
  }
  // What the assistant would do from its own threads.
  void send(std::uint8_t op, const Bytes& payload) { out_(op, payload); }
  void refuseMic(const std::string& reason) {
    MicRefused refused;
    {
      std::lock_guard guard(lock_);
      refused = refused_;
    }
    if (refused) refused(reason);
  }

 private:
  void add(std::string line) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(line));
    DispatchQueue* q = DispatchQueue::current();
    std::string label = q ? q->label() : "(no queue)";
    if (std::find(queues_.begin(), queues_.end(), label) == queues_.end()) queues_.push_back(label);
  }

  Send out_;
  mutable std::mutex lock_;
  MicRefused refused_;
  std::vector<std::string> calls_;
  std::vector<std::string> queues_;
};

}  // namespace tavro::test
