#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Cast/BroadcastState.h"
#include "Cast/CastPorts.h"
#include "Cast/DarwinNotify.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Observe/Published.h"

namespace tavro {

// The one controller of screen casting on the phone, both ways. Receive (glasses to phone): opens
// the receiver, asks the glasses to send to the phone's Wi-Fi address and shows the viewer full
// screen, landscape allowed. Send (phone to glasses): asks the glasses to receive, finds their
// cast endpoint, leaves its address for the broadcast extension in the app group and opens the
// broadcast sheet; then follows the extension through the app group, ends the cast when the
// extension ends its broadcast and gives up when none started within 60 s. A broadcast started
// from the system's own controls while nothing runs is taken over as a send. Main thread only.
class CastControl final : public ObservableObject, public std::enable_shared_from_this<CastControl> {
 public:
  enum class Mode { none, receiving, sending };
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  // What the controller works with; empty members take the process's own (the companion session,
  // a CastReceiver, a CastDiscovery, the app's window).
  struct Parts {
    std::shared_ptr<CastSession> session;
    std::shared_ptr<CastReceiving> receiver;
    std::shared_ptr<CastFinder> discovery;
    std::shared_ptr<CastScreen> screen;
  };

  static constexpr const char* tag = "VeziDiveControl";
  static constexpr const char* DEFAULT_STOP = "Stop was pressed";
  static constexpr const char* NO_BROADCAST_STOP = "Ulvo Tavro saw no broadcast running for 60 s";
  static constexpr double MESSAGE_S = 3.0;
  static constexpr double NO_BROADCAST_S = 60.0;
  static constexpr unsigned PORTRAIT = 2;
  static constexpr unsigned ALL_BUT_UPSIDE_DOWN = 26;

  // The process's controller, made on first use with the process's own parts.
  static CastControl& shared();
  static std::shared_ptr<CastControl> make(Parts parts);
  // Tests: what `shared` returns from now on; null returns to the process's own.
  static void setSharedForTesting(std::shared_ptr<CastControl> control);
  ~CastControl();
  CastControl(const CastControl&) = delete;
  CastControl& operator=(const CastControl&) = delete;

  // ---- observed by the screens
  Published<Mode> mode{this, Mode::none};
  // The last status line; cleared 3 s after it was set unless a newer one replaced it.
  Published<std::optional<std::string>> message{this, std::nullopt};
  Published<bool> showingReceiver{this, false};
  Published<bool> rxStreaming{this, false};
  Published<Size> rxSize{this, Size{1920, 1080}};
  Published<std::optional<std::string>> rxStatus{this, std::nullopt};

  // The layer the receiver draws the glasses' screen on: the viewer shows it.
  std::shared_ptr<ui::PictureLayer> receiverLayer() const;

  // Starts a glasses-to-phone cast; stops the one running instead, if any.
  void receive();
  // Starts a phone-to-glasses cast; stops the one running instead, if any.
  void sendScreen();
  // Ends whatever runs.
  void stop(const std::string& reason = DEFAULT_STOP);

  static const char* name(Mode mode);

 private:
  struct ExtensionState {
    BroadcastState state = BroadcastState::idle;
    bool fresh = false;
  };

  explicit CastControl(Parts parts);
  void wire();
  // Stops a cast that runs, or tells why none can start; the phone's Wi-Fi address when one can.
  std::optional<std::string> readyToStart();
  void say(const std::string& text);
  void rxEvent(const CastReceiverEvent& event);
  void glassesFound(const CastPeer& peer);
  void extensionChanged();
  bool beginGlassesSide();
  void clearHost();
  void pullExtensionLog();
  void startReconcile();
  void stopReconcile();
  void reconcileTick();
  void endedOnItsOwn();
  void presentReceiver();
  void dismissReceiver();
  void setOrientations(unsigned mask);
  ExtensionState extensionState() const;
  bool castToGlasses(const std::string& action, const std::optional<std::string>& host = std::nullopt);

  const Parts parts_;
  std::unique_ptr<DarwinNotify> changedNote_;
  Timer reconcile_;
  std::optional<double> sendStartedAt_;  // wall-clock seconds; never cleared
  bool extensionSeen_ = false;
  std::optional<std::string> hostSent_;
  bool presented_ = false;
  std::int64_t messageGen_ = 0;
};

}  // namespace tavro
