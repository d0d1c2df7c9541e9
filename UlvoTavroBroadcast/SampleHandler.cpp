/*
 * Turns the broadcast service's callbacks into calls on one session and settles which of its
 * endings wins. A session failure and the app's stop note both hop to the main queue and run
 * `end`, while the system's finish acts on the thread that delivers it. Whichever moves `session_`
 * out under `lock_` first stops the session, and a later one finds it null. Stopping and dropping
 * the note come after the lock is released.
 */
#include "UlvoTavroBroadcast/SampleHandler.h"

#include "Cast/CastShared.h"

namespace tavro {

std::shared_ptr<SampleHandler> SampleHandler::make(SessionMaker makeSession) {
  if (!makeSession) makeSession = [](BroadcastSession::FailHandler f) { return BroadcastSession::make(std::move(f)); };
  return std::shared_ptr<SampleHandler>(new SampleHandler(std::move(makeSession)));
}

std::string SampleHandler::stopText(const std::string& why) {
  return why.empty() ? "Stopped from Ulvo Tavro." : "Stopped from Ulvo Tavro (" + why + ").";
}

std::shared_ptr<BroadcastSession> SampleHandler::session() {
  std::lock_guard guard(lock_);
  return session_;
}

void SampleHandler::broadcastStarted() {
  // Weak, because this object owns the session and the note that hold these callbacks; a strong
  // pointer would form a cycle.
  std::weak_ptr<SampleHandler> weak = weak_from_this();
  auto s = makeSession_([weak](const std::string& text) {
    // A failure may be reported on a session queue where `stop` must not run, so ending is
    // deferred to the main queue.
    DispatchQueue::main().async([weak, text] {
      if (auto self = weak.lock()) self->end(text);
    });
  });
  auto note = std::make_unique<DarwinNotify>(CastShared::Note::stop, [weak] {
    if (auto self = weak.lock()) self->onStopNote();
  });
  {
    std::lock_guard guard(lock_);
    session_ = s;
    stopNote_ = std::move(note);
  }
  s->start();
}

void SampleHandler::broadcastPaused() {
  // The session keeps running: its tick keeps the app-group heartbeat going.
}

void SampleHandler::broadcastResumed() {
  if (auto s = session()) s->requestKeyframe();
}

void SampleHandler::broadcastFinished() {
  std::unique_ptr<DarwinNotify> note;
  std::shared_ptr<BroadcastSession> s;
  {
    std::lock_guard guard(lock_);
    note = std::move(stopNote_);
    s = std::move(session_);
  }
  note.reset();  // outside the lock: dropping it waits for a stop handler in progress
  if (s) s->stop(FINISHED_BY_SYSTEM);
}

void SampleHandler::processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) {
  if (type != SampleBufferType::video && type != SampleBufferType::audioApp) return;
  auto s = session();
  if (!s) return;
  if (type == SampleBufferType::video) {
    s->video(sample);
  } else {
    s->audio(sample);
  }
}

void SampleHandler::onStopNote() {
  std::string why;
  CastShared::defaults().modify(CastShared::Key::stopWhy, [&](std::optional<UserDefaults::Json>& v) {
    if (v && v->is_string()) why = v->get<std::string>();
    v.reset();  // a reason is used once
  });
  std::weak_ptr<SampleHandler> weak = weak_from_this();
  // Queued, not called: `end` drops the note, which waits for a running stop handler and would
  // here wait for itself.
  DispatchQueue::main().async([weak, text = stopText(why)] {
    if (auto self = weak.lock()) self->end(text);
  });
}

void SampleHandler::end(const std::string& text) {
  std::unique_ptr<DarwinNotify> note;
  std::shared_ptr<BroadcastSession> s;
  {
    std::lock_guard guard(lock_);
    if (!session_) return;  // the broadcast has already ended
    s = std::move(session_);
    note = std::move(stopNote_);
  }
  note.reset();
  s->stop(text);
  finishBroadcastWithError(text);
}

}  // namespace tavro
