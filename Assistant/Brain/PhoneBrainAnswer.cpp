// Answers with the language model: the prompt with today's date and the calendar, the short
// history, streaming at flush points, the closing ANSWER and the ACT of an offered tag.
#include <algorithm>

#include "Assistant/Brain/BrainText.h"
#include "Assistant/Brain/PhoneBrain.h"
#include "Assistant/Brain/PhoneCalendar.h"
#include "Assistant/Brain/PosixDate.h"
#include "Assistant/Language/Accel.h"
#include "Assistant/Language/TokenBlock.h"
#include "Platform/Log/LinkLog.h"
#include "Platform/Strings/S.h"

namespace tavro {

// Turns one question into a spoken reply from the language model and keeps the short memory that
// follow-up questions rely on. answer() builds the prompt from SYSTEM_PROMPT, the date, a calendar
// block when one is relevant, and a history snapshot. Streamed text leaves through sendAnswer() in
// pieces, and after the closing piece an offered tag may go out through sendAct(). remember() and
// historySnapshot() share the conversation list and its last-turn time under convLock. The tag
// names in the prompt must agree with OFFERED_ACTIONS, because answer() drops a tag that is not in
// that list.
const std::string PhoneBrain::SYSTEM_PROMPT =
    std::string("You are Ulvo, the voice assistant of the wearer's Ulvo OS smart glasses. You run on ") +
    "their phone, which is connected to the glasses; your replies appear on the glasses' " +
    "display and are read aloud to them.\n" +
    "What the wearer says reaches you through speech recognition, so words are sometimes " +
    "misheard (\"pax to my glasses\" was \"access to my glasses\"). Work out the most " +
    "likely intended question and answer that. Only if it is truly unintelligible, ask " +
    "them to say it again, in one short sentence.\n" +
    "The glasses themselves handle these spoken commands, so you can tell the wearer about " +
    "them: take a photo, take an AR photo, record a video or an AR video, take a screenshot, " +
    "record the screen, open an app by name, show their apps, start translating or " +
    "transcribing the conversation around them, and the time, date and battery. You cannot " +
    "see through the camera, browse the internet, or read their messages; say so plainly " +
    "if asked, without apologising at length.\n" +
    "You can also ACT. When the wearer clearly asks for one of these, or clearly ends " +
    "the conversation, put exactly one tag at the very end of your reply: <<close>> when " +
    "they are done talking to you (\"ok that's all\", \"thanks, bye\", \"never mind\") — " +
    "reply with a short goodbye; <<photo>>, <<ar_photo>>, <<video>>, <<ar_video>>, " +
    "<<screenshot>>, <<screenrecord>>, <<apps>> to show their apps, or <<open NAME>> to " +
    "open an app by name. Only when they actually asked for it, never for a question " +
    "about it. Say what you are doing in a few words before the tag.\n" +
    "When the question includes their calendar, answer from it; if it says there is no " +
    "access, tell them to allow calendar access in the Tavro app on their phone.\n" +
    "How to answer: speak naturally, like a smart, friendly person. Lead with the answer. " +
    "Usually one to three sentences; go longer only when they ask for detail or steps. " +
    "No markdown, lists, emoji or stage directions — it is spoken. No filler openers such " +
    "as Sure or Great question. If you do not know something, say so briefly rather than " +
    "guessing. Use the conversation so far for follow-up questions.";

// The date is added on each call instead of being stored in the constant, so a process that runs
// past midnight still tells the model the right day.
std::string PhoneBrain::systemPrompt() {
  return SYSTEM_PROMPT + "\nToday is " + posixDate("EEEE d MMMM yyyy", Clock::shared().wallNow()) + ".";
}

// Questions that do not look calendar-related go through unchanged, without a calendar read. The
// bracketed block is what the prompt means by the question including their calendar.
std::string PhoneBrain::withContext(const std::string& question) {
  if (!PhoneCalendar::looksRelevant(question)) return question;
  const std::optional<std::string> events = PhoneCalendar::upcoming();
  // No value means access was refused, while an empty string means access worked and nothing is
  // planned. The two need different texts, because the prompt has the model ask for calendar
  // access only in the first case.
  if (!events) return question + "\n\n[Calendar: no access — calendar permission not granted on the phone]";
  return question + "\n\n[The wearer's calendar, next 14 days:\n" +
         (events->empty() ? "nothing scheduled\n" : *events) + "]";
}

// Each early exit sends a closing ANSWER with done set, so a missing or unloadable model still
// ends the exchange on the glasses. Only a cancelled answer returns without one.
void PhoneBrain::answer(const std::string& question) {
  const std::optional<std::filesystem::path> model = languageModelFile();
  if (!model) {
    sendAnswer(S::t("no_llm_installed"), true);
    return;
  }
  ensureRoots();
  // init() runs only when the model is not ready yet; warmLlm() has often loaded it by now.
  if (!parts.languageModel->isReady() && !parts.languageModel->init(model->string())) {
    sendAnswer(S::t("llm_would_not_load"), true);
    return;
  }
  std::u16string pending;  // received, not sent yet
  std::u16string full;     // the whole answer
  const std::int64_t t0 = now();
  const std::string system = systemPrompt();
  const std::string user = withContext(question);
  // Taken before this exchange is remembered, so the current question reaches the model once, as
  // the user text, and not a second time as history.
  const std::vector<std::string> history = historySnapshot();
  std::weak_ptr<PhoneBrain> weak = weak_from_this();
  // The callback writes to the locals pending and full by reference, so it must not run after
  // answer() returns. It holds the object weakly and ignores pieces once the answer is cancelled.
  TokenBlock stream([weak, &pending, &full](const std::string& piece) {
    auto self = weak.lock();
    if (!self || self->cancelled.get()) return;
    const std::u16string p = BrainText::utf16(piece);
    pending += p;
    full += p;
    const int cut = BrainText::flushPoint(pending);
    const std::size_t lt = pending.find(u'<');
    // Text before a possible tag goes out at once; from a "<" on, only the closing piece.
    std::int64_t end = cut;
    // A "<" ahead of the flush point, or with no flush point yet, becomes the end. With "Opening
    // it. <<open Maps>>" and a cut of -1, the "<" is at 12, so "Opening it." is sent and the tag
    // stays in pending.
    if (lt != std::u16string::npos && (cut < 0 || static_cast<std::int64_t>(lt) < cut)) {
      end = static_cast<std::int64_t>(lt);
    }
    // Covers both a negative cut, meaning nothing to flush yet, and a "<" at the very front. In
    // the second case pending keeps growing until the closing piece, so a half-received tag is not
    // shown.
    if (end <= 0) return;
    const std::u16string head = pending.substr(0, static_cast<std::size_t>(end));
    pending.erase(0, static_cast<std::size_t>(end));
    const std::u16string shown = BrainText::jtrim(head);
    // A head of nothing but white space has already left pending but is not sent, which avoids
    // empty pieces.
    if (!shown.empty()) self->sendAnswer(BrainText::utf8(shown), false);
  });
  // A failure text the engine streams instead of an answer reaches the glasses, but it is no
  // exchange to build on: remembered, it would be the model's own words in every later prompt.
  const bool answered = parts.languageModel->generate(system, user, history, stream);

  // onCancel() sets this flag and aborts the model. Leaving here skips the tail, the action and
  // the memory, so a half answer does not become history.
  if (cancelled.get()) {
    LinkLog::note(TAG, "answer cancelled — not sending the partial tail");
    return;
  }
  // The action is read from the whole answer, while only the unsent tail is stripped and sent,
  // since the earlier pieces are already on the glasses.
  const std::optional<BrainText::Action> act = BrainText::action(full);
  sendAnswer(BrainText::utf8(BrainText::stripTags(pending)), true);
  if (act) {
    const std::string name = BrainText::utf8(act->name);
    // Only the actions the prompt offers reach the glasses: a tag that came from elsewhere (an
    // invite's text in the calendar block) must not become an unknown command.
    const bool offered =
        std::any_of(OFFERED_ACTIONS.begin(), OFFERED_ACTIONS.end(), [&](const char* offer) { return name == offer; });
    if (offered) {
      sendAct(name, act->argument ? std::optional<std::string>(BrainText::utf8(*act->argument)) : std::nullopt);
    } else {
      LinkLog::note(TAG, "model action not offered: " + name + " — dropped");
    }
  }
  // The bare question is stored, not the version with the calendar block, so old calendar text
  // does not come back in later prompts.
  if (answered) remember(question, BrainText::utf8(full));
  LinkLog::note(TAG, "answered in " + std::to_string(now() - t0) + " ms (offload requested: " + Accel::decide() + ")");
}

void PhoneBrain::sendAnswer(const std::optional<std::string>& text, bool done) {
  send(Wire::ANSWER, Wire::Dict{{"text", text.value_or("")}, {"done", done}});
}

void PhoneBrain::sendAct(const std::string& id, const std::optional<std::string>& arg) {
  // The prompt offers the tag as "apps" but the wire id is "drawer". The mapping happens here,
  // after the check against OFFERED_ACTIONS, which therefore works with the prompt's names.
  const std::string wire = id == "apps" ? "drawer" : id;
  LinkLog::note(TAG, "model action: " + wire + (arg ? " \"" + *arg + "\"" : std::string()));
  Wire::Dict d{{"id", wire}};
  // Without an argument the key is left out altogether, not sent as an empty string.
  if (arg) d["arg"] = *arg;
  send(Wire::ACT, d);
}

namespace {

// The text trimmed, and cut to MAX_REMEMBERED_UNITS UTF-16 units (one fewer rather than half a
// surrogate pair).
std::string rememberedText(const std::string& text) {
  std::u16string t = BrainText::jtrim(BrainText::utf16(text));
  const std::size_t limit = PhoneBrain::MAX_REMEMBERED_UNITS;
  if (t.size() > limit) {
    std::size_t keep = limit;
    // Only a high surrogate in the last kept place means a split pair. If that place holds a low
    // surrogate, its partner is just before it and the pair is whole.
    if (t[keep - 1] >= 0xD800 && t[keep - 1] <= 0xDBFF) --keep;
    LinkLog::warn(PhoneBrain::TAG,
                  "remembered text cut from " + std::to_string(t.size()) + " to " + std::to_string(keep) + " units");
    t.resize(keep);
  }
  return BrainText::utf8(t);
}

}  // namespace

// Called by answer() and, for exchanges handed in from outside, by onRemembered(). A missing half
// or a blank answer is ignored, because the list must hold complete pairs.
void PhoneBrain::remember(const std::optional<std::string>& question, const std::optional<std::string>& answer) {
  if (!question || !answer) return;
  if (BrainText::jtrim(BrainText::utf16(*answer)).empty()) return;
  const std::string a = rememberedText(*answer);
  const std::string q = rememberedText(*question);
  // Trimming and cutting are done before the lock, so convLock covers only the list and
  // lastTurnAt.
  std::lock_guard guard(convLock);
  lastTurnAt = now();
  conversation.push_back(q);
  conversation.push_back(a);
  // Entries alternate question, answer, and the oldest pair goes as a unit. Removing a single
  // entry would shift the order and make answers look like questions.
  while (conversation.size() > 2 * static_cast<std::size_t>(MAX_HISTORY_TURNS)) {
    conversation.erase(conversation.begin(), conversation.begin() + 2);
  }
}

// Expiry is checked only when history is asked for; no timer clears it. The caller gets a copy, so
// generation runs without holding convLock.
std::vector<std::string> PhoneBrain::historySnapshot() {
  std::lock_guard guard(convLock);
  if (!conversation.empty() && now() - lastTurnAt > HISTORY_IDLE_MS) {
    LinkLog::note(TAG, "last exchange was over 10 min ago — starting a fresh conversation");
    conversation.clear();
  }
  return conversation;
}

void PhoneBrain::forgetConversation() {
  std::lock_guard guard(convLock);
  if (conversation.empty()) return;
  LinkLog::note(TAG, "phone-side conversation ended after " + std::to_string(conversation.size() / 2) + " exchange(s)");
  conversation.clear();
}

}  // namespace tavro
