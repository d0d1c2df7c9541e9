#pragma once

#include <map>
#include <memory>
#include <vector>

#include "Platform/UI/Input/Touch.h"

namespace tavro::ui {

class Node;
class ViewTree;

// Hands every touch of a tree to the trackers of the views under it (see TouchTracker), one
// sequence per finger. A view whose tracker is exclusive (a touch surface) takes no part in
// touches that another view follows, and while it follows one, touches elsewhere are ignored.
class TouchRouter {
 public:
  explicit TouchRouter(ViewTree& tree);
  ~TouchRouter();

  // Returns the node whose tracker acted on a touch that ended, or null.
  Node* handle(const Touch& touch);
  // Cancels every sequence (focus lost, a presentation took over).
  void cancelAll();
  // Drops every sequence without telling anyone (the tree is going).
  void forget();
  bool isTracking(TouchId id) const;
  std::vector<TouchId> active() const;

 private:
  struct Entry {
    Node* node = nullptr;
    std::weak_ptr<bool> token;
    std::unique_ptr<TouchTracker> tracker;
    bool live = true;
  };
  struct Sample {
    double time;
    Point location;
  };
  struct Sequence {
    std::vector<Entry> entries;
    int claimed = -1;
    TouchInfo info;
    std::vector<Sample> samples;
    Node* target = nullptr;
    bool exclusive = false;
  };

  void began(const Touch& touch);
  void claim(TouchId id, std::size_t index);
  void cancelOthers(Sequence& s, std::size_t keep);
  static void cancel(Entry& e);
  void updateVelocity(Sequence& s);

  ViewTree& tree_;
  std::map<TouchId, Sequence> sequences_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavro::ui
