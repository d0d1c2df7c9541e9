/*
 * Builds the phone's settings screen as one scrolling column of cards and carries out what its
 * rows do. body() first stores the current handler owner in self_, because the sponsor button and
 * the toast's timer later tie their work to it. The switches write through to CompanionBrain,
 * PhoneLocation and the Companion session, and the hints beneath them are derived from the session
 * and PhoneLocation when the body is built. Work that finishes later, such as the browser's answer
 * or the permission answer, captures the toast and owner or a weak session, and not the view.
 */
#include "UI/Settings/SettingsView.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "Platform/Audio/MicrophoneBackend.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Strings/S.h"
#include "Platform/System/Application.h"
#include "Platform/System/Bundle.h"
#include "Platform/System/DeviceFacts.h"
#include "Platform/System/SystemLanguages.h"
#include "UI/Settings/AIModelsCard.h"
#include "UI/Shell/Kit/Route.h"
#include "UI/Shell/Kit/RowLabel.h"
#include "UI/Shell/Kit/ScreenKit.h"
#include "UI/Shell/Kit/SharedViews.h"

#ifndef TAVRO_SPONSOR_URL
#define TAVRO_SPONSOR_URL ""
#endif

namespace tavro {

using namespace ui;

namespace {

// What the microphone hint says when the system keeps the app from the microphone.
std::string micDenied() {
  return S::tr("phone_mic_denied",
               "microphone access is off for Ulvo Tavro — allow it in the system's privacy settings");
}

// The language's own name for `tag`, its first letter in capitals (no locale's rules), or none.
std::optional<std::string> ownName(const std::string& tag) {
  // ICU calls do nothing when handed a status that already holds a failure, so it has to start as
  // success.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  // An unusable tag or an empty name gives none, and currentLanguage() then shows the tag itself.
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  icu::UnicodeString name;
  locale.getDisplayName(locale, name);
  if (name.isBogus() || name.isEmpty()) return std::nullopt;
  // Steps over one code point, not one UTF-16 unit, so a first letter stored as a surrogate pair
  // is not cut in half.
  const int32_t firstEnd = name.moveIndex32(0, 1);
  icu::UnicodeString first(name, 0, firstEnd);
  // The capital is made on a copy because it may be longer than the letter it replaces. The root
  // locale keeps language rules out: under Turkish rules "i" would become a dotted capital.
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  // toUTF8String appends, so the two calls join the capital and the untouched rest: "français"
  // becomes "F" and then "rançais".
  first.toUTF8String(out);
  icu::UnicodeString(name, firstEnd).toUTF8String(out);
  return out;
}

// A web address the opener can be asked with: something, with no white space or control
// characters (which no address holds).
bool formsAddress(const std::string& text) {
  // The bytes are compared as unsigned char. As signed values, the UTF-8 bytes from 0x80 up would
  // be negative, count as below 0x20 and rule out an address with such letters.
  return !text.empty() &&
         std::none_of(text.begin(), text.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7F; });
}

}  // namespace

namespace {

std::string& sponsorAddress() {
  // One string serves both the getter and the test setter. It is made on first use, and a
  // reference from sponsorURL() sees a later change.
  static std::string url = TAVRO_SPONSOR_URL;
  return url;
}

}  // namespace

const std::string& SettingsView::sponsorURL() {
  return sponsorAddress();
}

void SettingsView::setSponsorURLForTesting(const std::optional<std::string>& url) {
  sponsorAddress() = url.value_or(TAVRO_SPONSOR_URL);
}

std::string SettingsView::currentLanguage() {
  // An empty answer is passed on as an empty list, so that the default is chosen in one place, the
  // overload below.
  const std::string app = S::language();
  return currentLanguage(app.empty() ? std::vector<std::string>{} : std::vector<std::string>{app},
                         SystemLanguages::preferred());
}

std::string SettingsView::currentLanguage(const std::vector<std::string>& appLanguages,
                                          const std::vector<std::string>& systemLanguages) {
  const std::string app = appLanguages.empty() ? "en" : appLanguages.front();
  // With no system language known, the app's own stands in for it, and the comparison below then
  // reports that the app follows the system.
  const std::string system = systemLanguages.empty() ? app : systemLanguages.front();
  // rfind at position 0 is a starts-with test, made both ways because either tag may carry more
  // detail. App "en" with system "en-GB" matches, and so does app "pt-BR" with system "pt"; app
  // "de" with system "en-US" does not and is shown by its own name.
  if (system.rfind(app, 0) == 0 || app.rfind(system, 0) == 0) return S::t("language_follow_system");
  return ownName(app).value_or(app);
}

Element SettingsView::body() const {
  // Must be set before any handler runs: the sponsor button copies it when tapped, and flash()
  // passes it to spawn(). It is mutable because body() is const.
  self_ = HandlerOwner::current();
  const Element tourLink = NavigationLink(Route::tour, TavroButtonLabel(S::t("ptour_take")))
                               .buttonStyle(PressScale())
                               .padding(Edges::top, 10);
  const Element languageRow =
      Button([this] { openURL(Application::OPEN_SETTINGS_URL); }, RowLabel(S::t("language"), currentLanguage()))
          .buttonStyle(PressScale());
  // The switch reads the screen's own copy of the preference, but a change goes through
  // setPhoneMic(), which keeps that copy, the stored preference and the session in step.
  const Element micCard = Card(Toggle(Binding<bool>([this] { return *phoneMic; }, [this](bool on) { setPhoneMic(on); }),
                                      Text(S::t("phone_mic_toggle")).foregroundColor(Theme::ink()))
                                   .tint(Theme::accent()))
                              .padding(Edges::top, 14);
  // Unlike the microphone switch this one keeps no copy: it reads and writes PhoneLocation
  // directly.
  const Element locationCard =
      Card(Toggle(Binding<bool>([this] { return loc->enabled(); }, [this](bool on) { loc->setEnabled(on); }),
                  Text(S::t("share_location")).foregroundColor(Theme::ink()))
               .tint(Theme::accent()))
          .padding(Edges::top, 14);
  // The glasses' own settings screens; that screen says itself when the glasses are not connected.
  const Element glassesSettingsLink =
      NavigationLink(Route::glassesSettings, RowLabel::withSymbol(S::t("settings_on_glasses"), "eyeglasses"))
          .buttonStyle(PressScale())
          .padding(Edges::top, 14);
  // The toast wraps the scroll view instead of being one of its rows, and is bound to the same
  // state that flash() sets and clears.
  return tavroToast(ScrollView(VStack(0,
                                      {
                                          TavroHeader(S::t("settings")),
                                          tavroRise(sponsorCard(), 0),
                                          tavroRise(tourLink, 1),
                                          tavroRise(SectionHeader(S::t("language")), 2),
                                          tavroRise(languageRow, 3),
                                          tavroRise(TavroHint(S::t("language_hint")), 3),
                                          tavroRise(micCard, 4),
                                          tavroRise(microphoneHint(), 4),
                                          tavroRise(locationCard, 4),
                                          tavroRise(locationHint(), 4),
                                          tavroRise(glassesSettingsLink, 4),
                                          tavroRise(AIModelsCard(), 5),
                                          tavroRise(SectionHeader(S::t("this_phone")), 6),
                                          tavroRise(phoneCard(), 6),
                                          Spacer(40),
                                      })
                                   .padding(Edges::horizontal, 16))
                        .background(Theme::bg())
                        .navigationBarHidden(true),
                    toast.binding());
}

Element SettingsView::sponsorCard() const {
  return Card(Elements{
      Text(S::t("sponsor_note")).font(Font::system(13)).foregroundColor(Theme::dim()).lineSpacing(3),
      Button(
          [this] {
            // Read at the tap, not when the card is built, so a replaced address counts at once.
            // Text that forms no address never reaches the opener.
            const std::string& url = sponsorURL();
            if (!formsAddress(url)) {
              flash(S::t("the_sponsor_link_is_not_set_in_this_build_ye"));
              return;
            }
            // The answer may come after the screen has gone: it holds the toast, not the screen.
            openURL(url, [shown = toast, owner = self_](bool accepted) {
              // Calls the static flash() with the copies captured at the tap, since the member one
              // would need the view.
              if (!accepted) flash(shown, owner, S::t("no_browser_to_open_the_link"));
            });
          },
          TavroButtonLabel(S::t("sponsor_ulvo"), true))
          .buttonStyle(PressScale())
          .padding(Edges::top, 12),
  });
}

Element SettingsView::microphoneHint() const {
  // A problem turns the hint into the general text with the reason in brackets; without one the
  // plain hint shows. The animation is keyed to the problem, so its coming and going is animated.
  const std::optional<std::string> problem = c->phoneMicProblem();
  const std::string text = problem ? S::t("phone_mic_text") + " (" + *problem + ")" : S::t("phone_mic_hint");
  return TavroHint(text).animation(Animation::easeInOut(), problem);
}

Element SettingsView::locationHint() const {
  const bool enabled = loc->enabled();
  std::string key = "share_location_hint";
  // The order ranks the obstacles: missing permission is reported before missing background
  // access. With sharing off neither is mentioned, whatever the system allows.
  if (enabled && !loc->permitted()) {
    key = "share_location_needs_permission";
  } else if (enabled && !loc->background()) {
    key = "share_location_needs_always";
  }
  return TavroHint(S::t(key)).animation(Animation::easeInOut(), enabled);
}

Element SettingsView::phoneCard() const {
  return Card(Elements{
      TavroKV(S::t("app_version"), Bundle::main().shortVersion()),
      // The glasses are told "Apple" and the version in the HELLO; people read the machine and
      // the system by their own names.
      TavroKV(S::t("model"), Companion::modelName()),
      TavroKV(S::t("system"), DeviceFacts::systemName()),
      TavroKV(S::t("companion"), companionState()),
  });
}

// The preference is stored before any path reaches retryPhoneMic(), so the brain never retries
// ahead of the new choice. A refusal leaves the switch and the stored preference on; only the
// problem text tells of it.
void SettingsView::setPhoneMic(bool on) const {
  phoneMic = on;
  CompanionBrain::setPhoneMicForRoom(on);
  // Drops the text of an earlier refusal; only the two refusal paths below set it again.
  c->phoneMicProblem = std::nullopt;
  // The answer to the permission question may come after the screen has gone: it reaches the
  // session, which outlives every screen, and nothing of the screen.
  std::weak_ptr<Companion> session = c->weak_from_this();
  // Does nothing if the session has gone or has no brain. It captures nothing, so it can be copied
  // into the callbacks that run later.
  const auto retry = [](const std::weak_ptr<Companion>& s) {
    if (auto live = s.lock(); live && live->brain()) live->brain()->retryPhoneMic();
  };
  if (!on) {
    // Switching off needs no permission, but the brain is still called.
    retry(session);
    return;
  }
  const std::shared_ptr<MicrophoneBackend> mic = MicrophoneBackend::system();
  switch (mic->recordPermission()) {
    case RecordPermission::denied: c->phoneMicProblem = micDenied(); return;
    case RecordPermission::undetermined:
      mic->requestRecordPermission([session, retry](bool granted) {
        // Session state belongs to the main thread, so the answer is carried there before it is
        // used, whichever thread it arrives on. The session is locked only once that block runs,
        // as it may end in between.
        DispatchQueue::main().async([session, retry, granted] {
          if (granted) {
            retry(session);
          } else if (auto live = session.lock()) {
            live->phoneMicProblem = micDenied();
          }
        });
      });
      return;
    case RecordPermission::granted: retry(session); return;
  }
}

std::string SettingsView::companionState() const {
  switch (c->phase().kind) {
    case Companion::Phase::Kind::searching: return S::t("waiting_for_glasses");
    case Companion::Phase::Kind::connected: return S::t("connected");
    case Companion::Phase::Kind::notPaired: return S::t("stopped");
    case Companion::Phase::Kind::awaitingApproval: return S::t("waiting_for_approval");
  }
  // Reached only if the kind holds a value outside the cases above. Leaving out a default lets
  // compilers that check enum switches point to a newly added phase.
  return {};
}

void SettingsView::flash(const std::string& text) const {
  flash(toast, self_, text);
}

// Static, with the state and owner passed in, so that a callback can show a toast without holding
// the view.
void SettingsView::flash(const ui::State<std::optional<std::string>>& toast, const ui::HandlerOwner& owner,
                         const std::string& text) {
  toast = text;
  // The clear holds the toast's state, not the screen, and ends with the screen; a clear that
  // finds another text leaves it to that text's own clear.
  spawn(
      [toast, text]() -> Task {
        co_await sleep(TOAST_TIME);
        // For example, text A is shown at 0 s and B at 1 s. A's clear wakes at 2.2 s, finds B and
        // leaves it; B's own clear removes it at 3.2 s.
        if (*toast == std::optional<std::string>(text)) toast = std::nullopt;
      },
      owner.get(nullptr));
}

}  // namespace tavro
