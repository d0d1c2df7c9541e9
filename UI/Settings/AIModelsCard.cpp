/*
 * Draws the card from one download snapshot and one list of rows, both read at the start of the
 * body and handed down to the helpers for the progress block and the rows. Taps travel the other
 * way, to the model to fetch, rescan or remove, or to the download service to pause. Deleting
 * takes two steps that share one piece of state: a row's menu stores the row there, which presents
 * the dialog, and only the dialog's delete button has the model remove it.
 */
#include "UI/Settings/AIModelsCard.h"

#include <filesystem>

#include "Platform/Strings/S.h"
#include "UI/Shell/Kit/ScreenKit.h"
#include "UI/Shell/Kit/SharedViews.h"

namespace tavro {

using namespace ui;

namespace {

// Between a label and a size, everywhere on the card.
constexpr const char* SEP = "  ·  ";

// Used for the card's two layout changes, the models becoming ready and the rows changing, so both
// settle at the same pace and without a bounce.
Animation cardSpring() {
  return Animation::spring(0.35, 0);
}

Transition fromTop() {
  return Transition::move(Edge::top).combined(Transition::opacity());
}

// A download whose size is not known yet: a segment sweeping to and fro along the track.
struct IndeterminateBar : View<IndeterminateBar> {
  // The segment's leading edge as a fraction of the track's width. The segment is 0.35 wide, so at
  // -0.4 it spans -0.4 to -0.05 and is wholly hidden, and at 0.65 it ends at 1.0, flush with the
  // trailing edge. A change to the 0.35 below needs both ends adjusted.
  State<double> x{-0.4};

  Element body() const {
    // The offset is a share of the width, which is known only at layout, hence the reader. On a
    // 200 pt track the segment is 70 pt wide and travels from -80 to 130; the capsule clip hides
    // what lies outside the track.
    return GeometryReader([this](const GeometryProxy& g) -> Element {
             const double w = g.size.width;
             return ZStack(Alignment::leading,
                           {
                               Capsule().fill(Theme::cardHi()),
                               Capsule().fill(Theme::accent()).frame(w * 0.35, 4).offset(*x * w, 0),
                           })
                 .clipShape(Capsule());
           })
        .frame(FixedFrame{.height = 4})
        .onAppear([this] { withAnimation(Animation::easeInOut(1.1).repeatForever(true), [this] { x = 0.65; }); });
  }
};

}  // namespace

Element AIModelsCard::body() const {
  ModelsModel& model = *m;
  // Taken once, so that the buttons, the progress block and the rows of one pass agree on whether
  // a download is running.
  const ModelDownloadService::Snapshot snap = model.snap();
  const std::vector<ModelsModel::Row> rows = model.rows();
  const bool ready = model.ready();

  Elements panel;
  panel.push_back(Text(ready ? S::t("models_ready", model.fileCount())
                             : S::t("models_missing", model.missingCount(), model.fileCount()))
                      .font(Font::system(15, FontWeight::bold))
                      .foregroundColor(Theme::ink())
                      .contentTransition(ContentTransition::numericText));
  panel.push_back(
      Text(S::t("models_note")).font(Font::system(12)).foregroundColor(Theme::dim()).padding(Edges::top, 6));
  // Gone once nothing is missing. While a download runs it stays in place but is disabled, so a
  // second fetch can't be started from here.
  panel.push_back(
      If(!ready, Button([this] { m->fetch(std::nullopt, true); },
                        TavroButtonLabel(S::t("download_everything") + SEP + ModelsModel::mb(model.missingAll()), true,
                                         !snap.running))
                     .buttonStyle(PressScale())
                     .disabled(snap.running)
                     .padding(Edges::top, 14)
                     .transition(fromTop())));
  // The snapshot is the value watched for changes. The model decides whether its latest change is
  // animated; with no animation given, the block changes at once.
  panel.push_back(status(snap).animation(
      model.snapChangeAnimated() ? std::optional<Animation>(Animation::easeInOut(0.25)) : std::nullopt, snap));
  std::vector<ForEach::Item> items;
  for (const ModelsModel::Row& r : rows) {
    Elements parts{row(r, snap.running)};
    // A line follows each group but the last. The test compares group names, so it relies on no
    // two rows sharing one; `back()` is sound because the loop body runs only when there are rows.
    if (r.group != rows.back().group) parts.push_back(Divider(Theme::line()));
    // The group is also the row's identity in the list, which lets a row keep its place and
    // animate when its state changes from missing to installed.
    items.push_back({r.group, Group(parts)});
  }
  panel.push_back(ForEach(std::move(items)));

  // Presented exactly while a deletion waits; dismissing it forgets the row.
  const Binding<bool> asking([this] { return confirmDelete->has_value(); },
                             [this](bool shown) {
                               // Only closing is handled. Presenting happens by storing a row,
                               // never through this setter, since the setter would not know which
                               // row was meant.
                               if (!shown) confirmDelete = std::nullopt;
                             });
  // The dialog's title and size are built on each pass, also when no row waits, so both fall back
  // to an empty text and 0 in that case.
  const std::optional<ModelsModel::Row> doomed = *confirmDelete;
  return VStack(0,
                {
                    SectionHeader(S::t("ondevice_ai") + SEP + ModelsModel::mb(model.totalAll())),
                    Card(panel).animation(cardSpring(), ready).animation(cardSpring(), rows),
                    Text(S::t("free_on_phone", ModelsModel::mb(model.free())))
                        .font(Font::system(12))
                        .foregroundColor(Theme::muted())
                        .contentTransition(ContentTransition::opacity)
                        .fullWidth(Alignment::leading)
                        .padding(Edges::leading, 6)
                        .padding(Edges::top, 8),
                })
      .onAppear([this] { m->refresh(); })
      .confirmationDialog(doomed ? doomed->title : std::string(), asking, Visibility::visible,
                          {
                              Button(S::tr("delete", "Delete") + SEP + ModelsModel::mb(doomed ? doomed->size : 0),
                                     ButtonRole::destructive,
                                     [this] {
                                       // The row is read from the state, so the removal has to
                                       // come before the state is cleared. The check keeps an
                                       // already emptied state from being dereferenced.
                                       if (*confirmDelete) m->remove(**confirmDelete);
                                       confirmDelete = std::nullopt;
                                     }),
                              Button(S::t("cancel"), ButtonRole::cancel, [this] { confirmDelete = std::nullopt; }),
                          });
}

// Gives one of three results: the progress block while a download runs, the closing message of the
// last one if it left any, or an empty element that shows nothing.
Element AIModelsCard::status(const ModelDownloadService::Snapshot& snap) const {
  if (snap.running) {
    // A negative percentage stands for progress not known yet; it selects the sweeping bar and the
    // "starting" text below.
    const int pct = snap.percent();
    // Only the last part of the path is shown, so "a/b/model.bin" reads "model.bin". Before a file
    // is named, the snapshot's label takes its place.
    const std::string name = snap.file.empty() ? snap.label : std::filesystem::path(snap.file).filename().string();
    Elements amounts;
    if (snap.total > 0) {
      // Shifting by 20 bits divides by 1,048,576 and rounds down: 52,428,800 bytes show as 50, and
      // anything under one unit shows as 0.
      amounts.push_back(Text(S::t("mb_of_mb", snap.done >> 20, snap.total >> 20))
                            .font(Font::system(11).monospacedDigit())
                            .foregroundColor(Theme::muted())
                            .contentTransition(ContentTransition::numericText));
    }
    // Added even when the amounts are left out, so the pause button stays at the trailing edge and
    // does not jump when the total becomes known.
    amounts.push_back(Spacer());
    amounts.push_back(
        Button([] { ModelDownloadService::cancel(); },
               Text(S::t("pause")).font(Font::system(13, FontWeight::semibold)).foregroundColor(Theme::accent()))
            .buttonStyle(DefaultButtonStyle()));
    // Both forms are wrapped as one element type so either can go in the same slot. The percentage
    // is the animated value, so the bar glides between updates.
    const Element bar = pct < 0 ? Element(IndeterminateBar())
                                : ProgressView(pct, 100).tint(Theme::accent()).animation(Animation::easeOut(0.4), pct);
    return VStack(HorizontalAlignment::leading, 8,
                  {
                      HStack(VerticalAlignment::firstTextBaseline, std::nullopt,
                             {
                                 Text(name)
                                     .font(Font::system(12))
                                     .foregroundColor(Theme::dim())
                                     .lineLimit(1)
                                     .truncationMode(TruncationMode::middle),
                                 Spacer(8),
                                 Text(pct < 0 ? S::t("starting") : std::to_string(pct) + "%")
                                     .font(Font::system(12, FontWeight::semibold).monospacedDigit())
                                     .foregroundColor(Theme::ink())
                                     .contentTransition(ContentTransition::numericText),
                             }),
                      bar,
                      HStack(amounts),
                  })
        .padding(Edges::top, 8)
        .transition(fromTop());
  }
  // Reached only when nothing is running. A failed or stopped download is dimmed and not marked in
  // red; success is shown in the good colour.
  if (!snap.message.empty()) {
    return Text(snap.message)
        .font(Font::system(12))
        .foregroundColor(snap.ok ? Theme::good() : Theme::dim())
        .padding(Edges::top, 8)
        .transition(Transition::opacity());
  }
  return Element();
}

Element AIModelsCard::row(const ModelsModel::Row& r, bool running) const {
  Element trailing;
  if (r.installed) {
    trailing = Image::system("checkmark.circle.fill")
                   .foregroundColor(Theme::good())
                   .transition(Transition::scale().combined(Transition::opacity()));
  } else {
    // The group is copied into the action because `r` refers to a row in the body's local list,
    // which is gone by the time of a tap.
    trailing = Button([this, group = r.group] { m->fetch(group, false); },
                      Text(S::t("download"))
                          .font(Font::system(13, FontWeight::semibold))
                          .foregroundColor(Theme::ink())
                          .padding(Edges::horizontal, 14)
                          .padding(Edges::vertical, 8)
                          .background(Theme::card(), Capsule())
                          .overlay(Capsule().strokeBorder(Theme::edge(), 1))
                          .opacity(running ? 0.4 : 1))
                   .buttonStyle(PressScale())
                   .disabled(running);
  }
  Elements menu;
  // A partly downloaded group has both its download button and this menu, so its files can be
  // removed without finishing the download first. A group with nothing on the phone gets an empty
  // menu.
  if (r.installed || r.partial) {
    // Copies the whole row, since the dialog needs its title and size later. Nothing is deleted
    // here; storing the row only brings up the question.
    menu.push_back(Button(
        Label(S::tr("delete", "Delete"), "trash"), [this, r] { confirmDelete = r; }, ButtonRole::destructive));
  }
  return HStack(VerticalAlignment::center, 12,
                {
                    VStack(HorizontalAlignment::leading, 2,
                           {
                               Text(r.title)
                                   .font(Font::system(14))
                                   .foregroundColor(r.installed ? Theme::ink() : Theme::dim()),
                               Text(r.installed ? S::t("installed") : ModelsModel::mb(r.size))
                                   .font(Font::system(11))
                                   .foregroundColor(r.installed ? Theme::good() : Theme::muted()),
                           }),
                    Spacer(8),
                    trailing,
                })
      .padding(Edges::vertical, 11)
      .contentShape()
      .contextMenu(menu);
}

}  // namespace tavro
