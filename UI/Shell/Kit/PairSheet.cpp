/*
 * Shows the glasses the session has seen as rows to pick from, and offers to unbind when a pair is
 * bound. Appearing switches the session's listing on and disappearing switches it off, so the two
 * calls must stay paired. Picking a row or confirming the unbinding acts on the session first and
 * then closes the sheet.
 */
#include "UI/Shell/Kit/PairSheet.h"

#include "Platform/Strings/S.h"
#include "Platform/UI/UI.h"
#include "UI/Shell/Kit/SignalBars.h"
#include "UI/Shell/Kit/Theme.h"

namespace tavro {

using namespace ui;

Element PairSheet::row(const SeenGlasses& glasses, bool pinned) const {
  Elements label{Image::system("eyeglasses").foregroundColor(Theme::accent()),
                 Text(glasses.name).foregroundColor(Theme::ink()), Spacer(0), SignalBars(glasses.rssi)};
  if (pinned) label.push_back(Image::system("checkmark").foregroundColor(Theme::accent()));
  // The button keeps its own copy of the glasses, so a tap pairs with the ones the row was drawn
  // for even if the list has changed since.
  return Button(
      [this, glasses] {
        c->pair(glasses);
        dismiss();
      },
      HStack(VerticalAlignment::center, std::nullopt, std::move(label)));
}

Element PairSheet::body() const {
  const std::vector<SeenGlasses> seen = c->seenGlasses();
  const std::optional<Uuid> pinned = c->ble().pinnedId();
  Elements rows;
  // With nothing seen yet, the spinner row stands alone, as the ForEach below adds no rows for an
  // empty list.
  if (seen.empty()) {
    rows.push_back(HStack(VerticalAlignment::center, 12,
                          {ProgressView(), Text(S::t("looking_for_glasses")).foregroundColor(Theme::dim())}));
  }
  // Rows are identified by id, not by name, so two pairs with the same name stay separate rows.
  rows.push_back(ForEach(
      seen, [](const SeenGlasses& g) { return g.id.upper(); },
      [this, &pinned](const SeenGlasses& g) { return row(g, pinned && *pinned == g.id); }));
  Elements sections{Section(S::t("pick_your_glasses_in_the_list"), std::move(rows))};
  if (c->ble().isPaired()) {
    // This button only raises the confirmation; unbind() is called from the dialog's destructive
    // button.
    sections.push_back(
        Section({Button(S::t("unbind_glasses"), ButtonRole::destructive, [this] { confirmUnbind = true; })}));
  }
  Element list =
      List(std::move(sections))
          .navigationTitle(S::t("find_my_glasses"))
          .navigationBarTitleDisplayMode(TitleDisplayMode::inlined)
          .toolbar({ToolbarItem{ToolbarPlacement::cancellationAction, Button(S::t("close"), [this] { dismiss(); })}})
          .confirmationDialog(S::t("do_you_want_to_unbind_from_the_current_ulvo"), confirmUnbind.binding(),
                              Visibility::visible,
                              {Button(S::t("unbind"), ButtonRole::destructive,
                                      [this] {
                                        c->unbind();
                                        dismiss();
                                      }),
                               Button(S::t("cancel"), ButtonRole::cancel, [] {})});
  return NavigationStack(list).onAppear([this] { c->listGlasses(true); }).onDisappear([this] {
    c->listGlasses(false);
  });
}

}  // namespace tavro
