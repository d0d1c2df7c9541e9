#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Link/Companion.h"
#include "Link/PhoneLocation.h"
#include "Platform/UI/UI.h"

namespace tavro {

// The phone's own settings (Route::settings): the sponsor card, the tour, the app's language
// (kept by the system's page for the app), whether the assistant may hear the room through the
// phone's microphone, location sharing, the way to the glasses' own settings, the on-device models
// and facts about this phone. It owns no setting: the microphone preference belongs to the
// assistant and location sharing to `PhoneLocation`, and both are written only through them.
// Main thread.
struct SettingsView : ui::View<SettingsView> {
  // How long a toast stays.
  static constexpr std::chrono::milliseconds TOAST_TIME{2200};

  SettingsView() = default;
  ui::Element body() const;

  // The web address of the sponsorship page, a setting of the build (CMake's TAVRO_SPONSOR_URL);
  // may be empty.
  static const std::string& sponsorURL();
  // Tests: another address in its place; none puts the build's back.
  static void setSponsorURLForTesting(const std::optional<std::string>& url);

  // The language row's subtitle: "follows the system" while the app speaks the system's first
  // language (or the other way round), else the app's language named in itself.
  static std::string currentLanguage();
  // The same from the app's localisations and the system's languages, most preferred first.
  static std::string currentLanguage(const std::vector<std::string>& appLanguages,
                                     const std::vector<std::string>& systemLanguages);

  ui::EnvironmentObject<Companion> c;
  ui::EnvironmentObject<PhoneLocation> loc;
  ui::Environment<&ui::EnvironmentValues::openURL> openURL;
  ui::State<std::optional<std::string>> toast;
  // What the microphone switch shows: the preference as it stood when the screen was made.
  ui::State<bool> phoneMic{ui::lazy([] { return CompanionBrain::phoneMicForRoom(); })};

 private:
  ui::Element sponsorCard() const;
  ui::Element microphoneHint() const;
  ui::Element locationHint() const;
  ui::Element phoneCard() const;
  void setPhoneMic(bool on) const;
  std::string companionState() const;
  void flash(const std::string& text) const;
  static void flash(const ui::State<std::optional<std::string>>& toast, const ui::HandlerOwner& owner,
                    const std::string& text);

  mutable ui::HandlerOwner self_;
};

}  // namespace tavro
