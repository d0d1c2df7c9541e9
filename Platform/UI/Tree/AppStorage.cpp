#include "Platform/UI/Tree/AppStorage.h"

#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

// The observer one stored-preference field keeps in its node: made when the field first binds,
// kept across rebuilds, and made again only when a rebuild names another key or store.
struct DefaultsSlot final : SlotBase {
  UserDefaults* store = nullptr;
  std::string key;
  Subscription subscription;
};

}  // namespace

void observeDefaultsKey(Node& node, std::size_t offset, UserDefaults& store, const std::string& key) {
  if (!node.isLive()) return;
  auto slot = std::static_pointer_cast<DefaultsSlot>(
      nodeSlot(node, offset, typeid(DefaultsSlot), [] { return std::make_shared<DefaultsSlot>(); }));
  if (slot->store == &store && slot->key == key) return;
  slot->subscription = Subscription();  // the old observer goes before the new one comes
  slot->store = &store;
  slot->key = key;
  std::weak_ptr<bool> token = node.liveToken();
  Node* target = &node;
  int id = store.addObserver([token, target, key](const std::string& changed) {
    if (changed == key) Node::wake(token, target);
  });
  UserDefaults* s = &store;
  slot->subscription = Subscription([s, id] { s->removeObserver(id); });
}

}  // namespace tavro::ui
