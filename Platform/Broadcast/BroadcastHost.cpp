/*
 * Runs one broadcast from start to a single end, using two queues and a repeating timer for each
 * source present. A timer tick takes a sample from its source and passes it to the handler unless
 * the broadcast is paused or over. The flags are guarded by mutex_, which is released before any
 * call into the handler, since the handler can come back through its finisher into end, which
 * locks it too. runProcess wraps all this in a process driven by text commands.
 */
#include "Platform/Broadcast/BroadcastHost.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace tavro {

namespace {

Duration bufferPeriod(const AudioSource& source) {
  double rate = source.format().sampleRate;
  // 1024 frames at 48000 Hz give about 21.3 ms. A source without a rate gets 20 ms, which avoids a
  // division by zero.
  double seconds = rate > 0 ? source.framesPerBuffer() / rate : 0.02;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

BroadcastHost::BroadcastHost(std::shared_ptr<BroadcastSampleHandler> handler, Sources sources)
    : handler_(std::move(handler)), sources_(std::move(sources)) {
  // The finisher holds a bare pointer to this host, so the destructor takes it away before
  // anything else.
  handler_->setFinisher([this](const std::string& text) { end(text); });
}

BroadcastHost::~BroadcastHost() {
  handler_->setFinisher(nullptr);
  std::lock_guard lock(mutex_);
  videoTimer_.cancel();
  appTimer_.cancel();
  micTimer_.cancel();
}

void BroadcastHost::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  control_.sync([this] { handler_->broadcastStarted(); });
  std::lock_guard lock(mutex_);
  // The handler may already have ended the broadcast inside broadcastStarted, and timers armed now
  // would miss the cancel in end. Holding the lock while arming makes a later end wait, so it
  // cancels all of them.
  if (ended_) return;
  if (sources_.screen) {
    // At 60 frames a second this is about 16.7 ms; zero or less is treated as one frame a second.
    auto period = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / std::max(1, sources_.fps)));
    videoTimer_ = samples_.repeating(period, [this] { deliverVideo(); });
  }
  if (sources_.app) {
    appTimer_ = samples_.repeating(bufferPeriod(*sources_.app),
                                   [this] { deliverAudio(*sources_.app, SampleBufferType::audioApp); });
  }
  if (sources_.mic) {
    micTimer_ = samples_.repeating(bufferPeriod(*sources_.mic),
                                   [this] { deliverAudio(*sources_.mic, SampleBufferType::audioMic); });
  }
}

void BroadcastHost::pause() {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || paused_) return;
    // The timers keep running during a pause and their ticks return early. A sample already past
    // that check can still reach the handler.
    paused_ = true;
  }
  control_.sync([this] { handler_->broadcastPaused(); });
}

void BroadcastHost::resume() {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || !paused_) return;
    paused_ = false;
  }
  control_.sync([this] { handler_->broadcastResumed(); });
}

void BroadcastHost::finish() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
  }
  control_.sync([this] { handler_->broadcastFinished(); });
  // If the handler ended with an error during broadcastFinished, that earlier end stands and this
  // one does nothing.
  end(std::nullopt);
}

void BroadcastHost::setOrientation(std::optional<std::variant<std::int64_t, std::string>> orientation) {
  // deliverVideo reads the orientation on this queue without a lock, so the change is made there
  // too. The call waits, which keeps the captured reference valid.
  samples_.sync([&] { sources_.orientation = std::move(orientation); });
}

void BroadcastHost::end(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    // The first end wins; an error from a later one is dropped.
    if (ended_) return;
    ended_ = true;
    error_ = std::move(error);
    videoTimer_.cancel();
    appTimer_.cancel();
    micTimer_.cancel();
  }
  endedCv_.notify_all();
}

bool BroadcastHost::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<std::string> BroadcastHost::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool BroadcastHost::waitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true at once if the broadcast has already ended, and false when the time runs out
  // first.
  return endedCv_.wait_for(lock, timeout, [&] { return ended_; });
}

void BroadcastHost::deliverVideo() {
  std::int64_t n;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || paused_) return;
    // The number is used up even when the capture gives no image, so the frames delivered can have
    // gaps in their numbering.
    n = frameNumber_++;
  }
  SampleBuffer s;
  s.image = sources_.screen->capture(n);
  if (!s.image) return;
  s.ptsUs = hostClockUs();
  s.orientationAttachment = sources_.orientation;
  handler_->processSampleBuffer(s, SampleBufferType::video);
}

void BroadcastHost::deliverAudio(AudioSource& source, SampleBufferType type) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || paused_) return;
  }
  auto s = source.next();
  // A source with too little data skips this tick, and the next one asks again.
  if (!s) return;
  // The buffer's first frame was captured one buffer's length before it is handed over.
  s->ptsUs = hostClockUs() - std::chrono::duration_cast<std::chrono::microseconds>(bufferPeriod(source)).count();
  handler_->processSampleBuffer(*s, type);
}

int BroadcastHost::runProcess(std::shared_ptr<BroadcastSampleHandler> handler, Sources sources, int commandFd,
                              int reportFd) {
  DispatchQueue::drainMain();  // this thread is the main thread
  auto hostPtr = std::make_shared<BroadcastHost>(std::move(handler), std::move(sources));
  BroadcastHost& host = *hostPtr;
  // Commands arrive on their own thread: the main thread must stay free for the handler's ends.
  // The thread keeps the host: it may still be reading when this function returns.
  std::thread reader([hostPtr, commandFd] {
    BroadcastHost& host = *hostPtr;
    std::string line;
    char c;
    // Both the end of the input and a read error leave the loop. A last command without a newline
    // is not run.
    while (::read(commandFd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "pause") host.pause();
      if (line == "resume") host.resume();
      if (line == "finish") host.finish();
      line.clear();
      if (host.ended()) return;
    }
    host.finish();  // the service went away: the system ends the broadcast
  });
  // Joining could block for as long as the thread waits in read.
  reader.detach();
  host.start();
  while (!host.ended()) DispatchQueue::drainMainWaiting(std::chrono::milliseconds(50));
  DispatchQueue::drainMain();
  auto error = host.error();
  std::string text = error.value_or("");
  // The report must stay on one line: an error of two lines, "disk" and "full", is sent as "ended
  // error disk full".
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::string report = error ? "ended error " + text + "\n" : std::string("ended\n");
  ssize_t w = ::write(reportFd, report.data(), report.size());
  (void)w;
  // The exit code is 0 after an error as well; only the report tells the two endings apart.
  return 0;
}

}  // namespace tavro
