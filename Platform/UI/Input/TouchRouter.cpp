/*
 * Turns window touches into calls on the trackers of the views beneath them. A landing collects
 * trackers from the hit node up to the root into a sequence kept under the touch's id, and
 * `handle` feeds later events to that sequence until it lifts or is cancelled. Once `claimed`
 * holds an index, only that entry hears more. Handlers may change the tree or call back into the
 * router, so entries carry a life token and a `live` flag, and finished sequences leave the map
 * before their handlers run.
 */
#include "Platform/UI/Input/TouchRouter.h"

#include <cmath>

#include "Platform/UI/Tree/Node.h"
#include "Platform/UI/Tree/ViewTree.h"

namespace tavro::ui {

const char* toString(TouchPhase phase) {
  switch (phase) {
    case TouchPhase::began: return "began";
    case TouchPhase::moved: return "moved";
    case TouchPhase::ended: return "ended";
    case TouchPhase::cancelled: return "cancelled";
  }
  return "?";
}

double TouchInfo::distance() const {
  Point t = translation();
  return std::hypot(t.x, t.y);
}

namespace {

// Velocity is measured over the last moves within this window.
constexpr double VELOCITY_WINDOW = 0.1;

// An entry's node is a raw pointer, so its token has to be tested before the node or its tracker
// is used, and again after a handler has run.
bool usable(const std::weak_ptr<bool>& token) {
  return !token.expired();
}

}  // namespace

TouchRouter::TouchRouter(ViewTree& tree) : tree_(tree) {}

TouchRouter::~TouchRouter() = default;

bool TouchRouter::isTracking(TouchId id) const {
  return sequences_.count(id) != 0;
}

std::vector<TouchId> TouchRouter::active() const {
  std::vector<TouchId> out;
  for (const auto& [id, _] : sequences_) out.push_back(id);
  return out;
}

void TouchRouter::cancel(Entry& e) {
  if (!e.live) return;
  // Cleared before the handler runs, so a call that leads back here cannot cancel the tracker
  // twice.
  e.live = false;
  if (!usable(e.token)) return;
  ViewTree::runHandler(e.node, [&] { e.tracker->cancelled(); });
}

void TouchRouter::cancelOthers(Sequence& s, std::size_t keep) {
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (i != keep) cancel(s.entries[i]);
  }
}

void TouchRouter::claim(TouchId id, std::size_t index) {
  auto it = sequences_.find(id);
  if (it == sequences_.end() || it->second.claimed >= 0) return;
  Sequence& s = it->second;
  if (index >= s.entries.size() || !s.entries[index].live) return;
  // Set before the others are cancelled: a claim made from one of their handlers then finds the
  // touch taken and returns.
  s.claimed = int(index);
  cancelOthers(s, index);
}

void TouchRouter::updateVelocity(Sequence& s) {
  const double now = s.info.touch.seconds();
  s.samples.push_back({now, s.info.touch.location});
  // With x at 0, 10 and 30 at 0, 0.05 and 0.13 seconds, the first sample is dropped and the speed
  // is 20 / 0.08 = 250 points per second.
  std::erase_if(s.samples, [now](const Sample& x) { return now - x.time > VELOCITY_WINDOW; });
  if (s.samples.size() < 2) return;
  const Sample& a = s.samples.front();
  const Sample& b = s.samples.back();
  double dt = b.time - a.time;
  if (dt <= 0) return;
  s.info.velocity = {(b.location.x - a.location.x) / dt, (b.location.y - a.location.y) / dt};
}

void TouchRouter::began(const Touch& touch) {
  if (auto old = sequences_.find(touch.id); old != sequences_.end()) {
    // A finger that lands again lost its lift somewhere: its old touch ends as cancelled.
    Sequence lost = std::move(old->second);
    // Out of the map before the handlers run, so they find the old touch gone.
    sequences_.erase(old);
    for (auto& e : lost.entries) cancel(e);
  }
  Node* hit = tree_.hitTest(touch.location);
  Sequence s;
  s.info.touch = touch;
  s.info.start = touch.location;
  s.info.startTime = touch.seconds();
  s.samples.push_back({touch.seconds(), touch.location});
  s.target = hit;
  for (Node* n = hit; n; n = n->parent()) {
    std::unique_ptr<TouchTracker> tracker;
    ViewTree::runHandler(n, [&] { tracker = n->impl().track(*n, s.info); });
    if (!tracker) continue;
    // Only the innermost tracker can make the touch exclusive; an exclusive view further out does
    // not when a view inside it has a tracker of its own.
    s.exclusive = s.exclusive || (s.entries.empty() && tracker->isExclusive());
    s.entries.push_back({n, n->liveToken(), std::move(tracker), true});
  }
  // Exclusive touch: a surface that follows a touch keeps every other touch out, and takes none
  // while another view follows one.
  for (const auto& [id, other] : sequences_) {
    // A second finger on the same target is let through, even on an exclusive one.
    if (other.target == hit) continue;
    // The new trackers are dropped without `began` or `cancelled`, and with no sequence stored,
    // `handle` ignores the rest of this touch.
    if (other.exclusive || s.exclusive) return;
  }
  auto [it, _] = sequences_.emplace(touch.id, std::move(s));
  Sequence& seq = it->second;
  std::weak_ptr<bool> alive = alive_;
  for (std::size_t i = 0; i < seq.entries.size(); ++i) {
    TouchId id = touch.id;
    // The claim may come much later, from a timer, so it carries the id and index rather than
    // pointers; `claim` does nothing if the sequence has ended by then.
    seq.entries[i].tracker->setClaimer([this, alive, id, i] {
      if (!alive.expired()) claim(id, i);
    });
  }
  for (std::size_t i = 0; i < seq.entries.size(); ++i) {
    Entry& e = seq.entries[i];
    if (!e.live || !usable(e.token)) continue;
    bool claims = false;
    ViewTree::runHandler(e.node, [&] { claims = e.tracker->began(seq.info); });
    // The handler may have changed the tree, or claimed through its claimer already.
    if (!sequences_.count(touch.id)) return;
    // Claiming here cancels the trackers further out, which then hear `cancelled` without having
    // heard `began`.
    if (claims && seq.claimed < 0) claim(touch.id, i);
    if (seq.claimed >= 0) break;
  }
}

Node* TouchRouter::handle(const Touch& touch) {
  if (touch.phase == TouchPhase::began) {
    began(touch);
    return nullptr;
  }
  auto it = sequences_.find(touch.id);
  if (it == sequences_.end()) return nullptr;
  Sequence& s = it->second;
  s.info.touch = touch;
  updateVelocity(s);
  switch (touch.phase) {
    case TouchPhase::began: break;
    case TouchPhase::moved: {
      if (s.claimed >= 0) {
        Entry& e = s.entries[std::size_t(s.claimed)];
        if (usable(e.token)) ViewTree::runHandler(e.node, [&] { e.tracker->moved(s.info); });
        break;
      }
      for (std::size_t i = 0; i < s.entries.size(); ++i) {
        Entry& e = s.entries[i];
        if (!e.live || !usable(e.token)) continue;
        bool claims = false;
        ViewTree::runHandler(e.node, [&] { claims = e.tracker->moved(s.info); });
        if (claims && s.claimed < 0) claim(touch.id, i);
        if (s.claimed >= 0) break;
      }
      break;
    }
    case TouchPhase::ended: {
      // Moved out of the map first, so a handler that calls `cancelAll` cannot destroy what this
      // loop still uses.
      Sequence done = std::move(s);
      sequences_.erase(it);
      Node* acted = nullptr;
      auto finish = [&](std::size_t i) {
        Entry& e = done.entries[i];
        if (!e.live || !usable(e.token)) return false;
        bool took = false;
        ViewTree::runHandler(e.node, [&] { took = e.tracker->ended(done.info); });
        e.live = false;
        // The node may have gone while its handler ran; returning it then would hand out a
        // dangling pointer.
        if (took && usable(e.token)) acted = e.node;
        return took;
      };
      if (done.claimed >= 0) {
        finish(std::size_t(done.claimed));
      } else {
        for (std::size_t i = 0; i < done.entries.size(); ++i) {
          if (finish(i)) {
            cancelOthers(done, i);
            break;
          }
        }
      }
      for (auto& e : done.entries) cancel(e);
      return acted;
    }
    case TouchPhase::cancelled: {
      Sequence done = std::move(s);
      sequences_.erase(it);
      for (auto& e : done.entries) cancel(e);
      break;
    }
  }
  return nullptr;
}

void TouchRouter::cancelAll() {
  // Handlers run on the moved-out map, so a touch they start is not caught up in this loop.
  auto all = std::move(sequences_);
  sequences_.clear();
  for (auto& [_, s] : all) {
    for (auto& e : s.entries) cancel(e);
  }
}

// Destroys the trackers without calling `cancelled`, so no node is touched.
void TouchRouter::forget() {
  sequences_.clear();
}

}  // namespace tavro::ui
