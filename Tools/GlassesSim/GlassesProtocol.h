#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Link/Framer.h"
#include "Link/Wire.h"
#include "Tools/GlassesSim/GlassesSim.h"

namespace tavro {

struct GlassesProtocolOptions {
  std::string device = "Ulvo One";  // the HELLO's and the status's "device"
  // How long the glasses take to let the phone in (their HELLO after the phone's); none: never.
  std::optional<Duration> helloDelay = Duration::zero();
  // The settings screens served to CFG_GET; empty: glasses/settings.json of the app's resources.
  std::filesystem::path settingsFile;
  // How long a still capture is busy before its closing acknowledgement.
  Duration captureTime = std::chrono::milliseconds(1500);
  // How long a restart keeps the glasses off the air.
  Duration restartTime = std::chrono::seconds(3);
};

// The glasses' side of the companion protocol, on top of a GlassesSim: answers the phone's
// HELLO with its own (or withholds it), SYS_GET with the status, CAM with capture
// acknowledgements, CFG_GET from a file of settings screens, LOG_GET with log text; follows SET
// and the touchpad's edits of a focused text field; keeps every PAD, SET, CAST and LOC the phone
// sends; and sends PING, P2P, LOC_WANT, PAD_FOCUS and the rest when told to (by a test, or by a
// person through `command`). Runs on the glasses' queue; the operations may be called from any
// thread.
class GlassesProtocol final : public std::enable_shared_from_this<GlassesProtocol> {
 public:
  static std::shared_ptr<GlassesProtocol> attach(GlassesSim& glasses, GlassesProtocolOptions options = {});
  ~GlassesProtocol();
  GlassesProtocol(const GlassesProtocol&) = delete;
  GlassesProtocol& operator=(const GlassesProtocol&) = delete;

  // ---- what the glasses send of their own accord; false without a link
  bool sendHello();
  bool ping(const Bytes& payload);
  bool askP2p();
  bool wantLocation(bool on);
  bool focus(const std::string& text, std::int64_t type = 1, std::int64_t ime = 6);
  bool blur();
  bool send(std::uint8_t op, const Bytes& payload);
  bool sendJson(std::uint8_t op, const Wire::Dict& object);

  // ---- the assistant's inputs; false without a link
  // MODE with the keys given ("mode" always; "source", "target", "speakers", "name" when given).
  bool mode(const std::string& mode, const std::optional<std::string>& source = std::nullopt,
            const std::optional<std::string>& target = std::nullopt, std::optional<bool> speakers = std::nullopt,
            const std::optional<std::string>& name = std::nullopt);
  bool hud(bool open);
  bool wake(const std::optional<std::string>& text);
  bool speech(bool speaking);
  bool talking(bool speaking);
  bool cancel();
  bool remember(const std::string& question, const std::string& answer);
  // Streams 16 kHz mono voice as AUDIO messages, one every 20 ms of the clock: each holds the
  // stream's packet number (32-bit big-endian) and one Opus packet of 20 ms. With `flags`, SPEECH 1
  // goes first and SPEECH 0 right after the last packet. Returns the number of packets.
  int speak(const std::vector<std::int16_t>& voice, bool flags = true);
  // The same from a WAV file of any rate (channels mixed down); -1 (and the cause in `why`) when
  // it does not read.
  int speakWav(const std::filesystem::path& path, bool flags = true, std::string* why = nullptr);
  // The assistant's replies (STATE, PARTIAL, FINAL, TRANSL, ANSWER, ACT, WOKE) as one line each,
  // "FINAL {...}".
  void setReplyPrinter(std::function<void(const std::string&)> printer);
  static bool isAssistantReply(std::uint8_t op);

  // The status the glasses report (SYS), and a change to one of its values.
  Wire::Dict status() const;
  void setStatus(const std::string& key, const Wire::Dict& value);
  // The settings screens as they stand now.
  Wire::Dict settings() const;

  // Every PAD, SET, CAST and LOC from the phone, in order.
  std::vector<Framer::Message> records() const;
  std::vector<Bytes> recordsOf(std::uint8_t op) const;
  // What the phone last announced: MIC_ON (true) or MIC_OFF (false); none before either.
  std::optional<bool> phoneCarries() const;
  // The focused text field as the phone's edits left it.
  std::string fieldText() const;

  // One line per message each way ("phone → glasses  SET {...}"), for --verbose.
  void setPrinter(std::function<void(const std::string&)> printer);

  // A person's command ("hello", "ping hi", "loc on", ...); returns what to print.
  std::string command(const std::string& line);
  static std::string commandHelp();

  // A PAD payload as one line ("PAD scroll vertical=3 horizontal=-1").
  static std::string describePad(const Bytes& payload);

 private:
  GlassesProtocol(GlassesSim& glasses, GlassesProtocolOptions options);
  static Wire::Dict defaultStatus(const std::string& device);

  // On the glasses' queue.
  void handle(const Framer::Message& m);
  void onHello(const Framer::Message& m);
  void onCamera(const Wire::Dict& request);
  void onSettings(const Wire::Dict& request);
  void onSet(const Wire::Dict& request);
  void onLog(const Wire::Dict& request);
  void onPad(const Bytes& payload);
  void later(Duration delay, std::function<void(GlassesProtocol&)> job);
  void print(const std::string& line);
  void printOut(std::uint8_t op, const Bytes& payload);
  void sendVoice(std::shared_ptr<const std::vector<Bytes>> packets, std::size_t next, bool flags);
  std::string assistantCommand(const std::string& word, std::istringstream& in);

  GlassesSim& glasses_;
  GlassesProtocolOptions options_;
  mutable std::mutex mutex_;  // the fields below
  Wire::Dict status_;
  Wire::Dict settings_;
  std::vector<Framer::Message> records_;
  std::optional<bool> phoneCarries_;
  std::u16string field_;
  std::optional<std::string> recording_;  // the capture that records, if any
  bool stillBusy_ = false;
  std::vector<std::string> events_;  // what happened, for the "all" log
  std::function<void(const std::string&)> printer_;
  std::function<void(const std::string&)> replyPrinter_;
  std::uint32_t voicePackets_ = 0;  // AUDIO messages sent, on the glasses' queue
};

}  // namespace tavro
