#include "Platform/UI/AppStorage.h"

#include "Platform/UI/Node.h"

namespace tavro::ui {

void observeDefaultsKey(Node& node, std::size_t offset, UserDefaults& store, const std::string& key) {
  // One observer per field; the node drops it when it leaves the tree.
  const void* slotKey = reinterpret_cast<const void*>(std::uintptr_t(offset) * 2 + 1);
  std::weak_ptr<bool> token = node.liveToken();
  Node* target = &node;
  int id = store.addObserver([token, target, key](const std::string& changed) {
    if (changed == key) Node::wake(token, target);
  });
  UserDefaults* s = &store;
  node.keepSubscription(slotKey, Subscription([s, id] { s->removeObserver(id); }));
}

}  // namespace tavro::ui
