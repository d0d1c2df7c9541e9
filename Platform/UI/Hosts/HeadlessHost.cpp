/*
 * Stands in for a window: each call drives the one ViewTree directly, and simulated input enters
 * through the tree's own tap, touch, wheel and key entry points. Lookups go through findAll, which
 * updates the tree first, so a query sees the state left by earlier calls. Input at a node is
 * aimed at the middle of its frame. Time comes from the shared clock: touch stamps events with it,
 * drag moves it if it is virtual, and advance insists that it is.
 */
#include "Platform/UI/Hosts/HeadlessHost.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "Platform/Dispatch/VirtualClock.h"
#include "Platform/UI/Navigation/Presentation.h"
#include "Platform/UI/Tree/Node.h"

namespace tavro::ui {

namespace {

const char* roleName(Role r) {
  return toString(r);
}

// Each criterion that is set adds a part with a leading space, so get can append the result
// straight after "no node matches". A query with text Back and id nav gives ` text="Back" id=nav`,
// and one with nothing set gives an empty string.
std::string describe(const Query& q) {
  std::string s;
  if (q.text) s += " text=\"" + *q.text + "\"";
  if (q.textContaining) s += " containing=\"" + *q.textContaining + "\"";
  if (q.role) s += std::string(" role=") + roleName(*q.role);
  if (q.symbol) s += " symbol=" + *q.symbol;
  if (q.id) s += " id=" + *q.id;
  if (q.label) s += " label=\"" + *q.label + "\"";
  return s;
}

}  // namespace

HeadlessHost::HeadlessHost(Element root, Size size, EdgeInsets safeArea) : tree_(std::move(root), size, safeArea) {
  // Presentations of nobody's (the cast viewer) go to the host a test made last.
  tree_.makeKey();
}

HeadlessHost& HeadlessHost::environment(const std::function<void(EnvironmentValues&)>& edit) {
  tree_.setEnvironment(edit);
  return *this;
}

void HeadlessHost::update() {
  tree_.update();
}

void HeadlessHost::setSize(Size size) {
  tree_.setSize(size);
  tree_.update();
}

std::optional<NodeRef> HeadlessHost::find(const Query& q) {
  auto all = findAll(q);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<NodeRef> HeadlessHost::findAll(const Query& q) {
  tree_.update();
  return findNodes(tree_.root(), q);
}

// The failure message ends with the dumped tree. Since find has just updated it, the dump shows
// the same tree that was searched.
NodeRef HeadlessHost::get(const Query& q) {
  auto n = find(q);
  if (!n) throw std::runtime_error("no node matches" + describe(q) + "\n" + dump());
  return *n;
}

bool HeadlessHost::tap(const Query& q) {
  auto n = find(q);
  return n && tap(*n);
}

// The reference may be older than the last update, so its validity is checked before its frame is
// read. An invalid one gives false, and no tap is sent.
bool HeadlessHost::tap(const NodeRef& node) {
  return node.isValid() && tap(node.frame().center());
}

bool HeadlessHost::tap(Point p) {
  return tree_.tap(p);
}

bool HeadlessHost::scroll(const Query& q, double dx, double dy) {
  auto n = find(q);
  return n && tree_.scroll(n->frame().center(), dx, dy);
}

bool HeadlessHost::wheel(const Query& q, const WheelEvent& wheel) {
  auto n = find(q);
  return n && tree_.wheel(n->frame().center(), wheel);
}

bool HeadlessHost::wheel(Point p, const WheelEvent& wheel) {
  return tree_.wheel(p, wheel);
}

bool HeadlessHost::key(const KeyEvent& event) {
  return tree_.key(event);
}

namespace {

// Null when the shared clock is of another kind. drag then carries on without moving time, while
// advance throws.
VirtualClock* virtualClock() {
  return dynamic_cast<VirtualClock*>(&Clock::shared());
}

}  // namespace

// The time stamp is read at the call, so the clock has to be moved before the touch that should
// carry the later time.
void HeadlessHost::touch(TouchId id, Point p, TouchPhase phase) {
  tree_.touch({id, p, Clock::shared().now(), phase});
}

bool HeadlessHost::drag(const Query& q, Size by, Duration over, int steps) {
  auto n = find(q);
  if (!n) return false;
  Point from = n->frame().center();
  return drag(from, {from.x + by.width, from.y + by.height}, over, steps);
}

// At least one step is made, which also keeps the divisions by `steps` valid. With the defaults,
// 200 ms in 8 steps, the clock moves 25 ms before each move and the first move lands an eighth of
// the way along. The last move has f = 1 and so reaches `to`, where the finger then lifts at the
// same time stamp. The result is true whether or not anything took the touches.
bool HeadlessHost::drag(Point from, Point to, Duration over, int steps) {
  steps = std::max(1, steps);
  VirtualClock* clock = virtualClock();
  touch(0, from, TouchPhase::began);
  for (int i = 1; i <= steps; ++i) {
    if (clock) clock->advance(over / steps);
    double f = double(i) / steps;
    touch(0, {from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f}, TouchPhase::moved);
  }
  touch(0, to, TouchPhase::ended);
  tree_.update();
  return true;
}

// The hold goes through advance, so timers that fall due fire while the finger is still down.
// Unlike drag, this needs a virtual clock.
bool HeadlessHost::longPress(const Query& q, Duration hold) {
  auto n = find(q);
  if (!n) return false;
  Point p = n->frame().center();
  touch(0, p, TouchPhase::began);
  advance(hold);
  touch(0, p, TouchPhase::ended);
  return true;
}

bool HeadlessHost::typeText(const std::string& utf8) {
  return tree_.textInput(utf8);
}

bool HeadlessHost::pressReturn() {
  return tree_.key({"Return", {}, false, false, false});
}

// The first update lets a presentation asked for by the latest state appear before the topmost is
// closed; the second carries the closing into the tree.
bool HeadlessHost::dismissPresentation() {
  tree_.update();
  bool closed = tree_.presentations().closeTop();
  tree_.update();
  return closed;
}

bool HeadlessHost::hasPresentation() {
  tree_.update();
  return !tree_.presentations().isEmpty();
}

std::vector<AccessibilityElement> HeadlessHost::accessibilityElements() {
  tree_.update();
  return tavro::ui::accessibilityElements(tree_.root());
}

// The label must match exactly, and the first match wins. The element is returned by value because
// the list searched here is temporary.
std::optional<AccessibilityElement> HeadlessHost::accessibilityElement(const std::string& label) {
  for (auto& e : accessibilityElements()) {
    if (e.label == label) return e;
  }
  return std::nullopt;
}

// Runs the element's action directly on its node, without hit testing, so an element covered by
// another can still be activated. False means no such label, or an element without an action.
bool HeadlessHost::activate(const std::string& label) {
  auto e = accessibilityElement(label);
  if (!e || !e->action) return false;
  ViewTree::runHandler(e->node, e->action);
  tree_.update();
  return true;
}

void HeadlessHost::settleAnimations(bool settled) {
  tree_.setAnimationsSettled(settled);
  tree_.update();
}

// Updating first lets new views start their timers before time moves; otherwise those would count
// from the end of the step. The second update shows what the fired timers changed.
void HeadlessHost::advance(Duration d) {
  auto* clock = virtualClock();
  if (!clock) throw std::logic_error("HeadlessHost::advance needs a virtual clock (test::ScopedVirtualClock)");
  tree_.update();
  clock->advance(d);
  tree_.update();
}

RenderedImage HeadlessHost::render(Appearance appearance, double scale) {
  tree_.update();
  return RenderedImage::of(tree_, appearance, scale);
}

RenderedImage HeadlessHost::render(Size size, Appearance appearance, double scale) {
  setSize(size);
  return render(appearance, scale);
}

bool HeadlessHost::writePng(const std::filesystem::path& path, Appearance appearance, double scale) {
  return render(appearance, scale).writePng(path);
}

// Reads the tree as it stands, without updating it.
std::string HeadlessHost::dump() {
  std::string out;
  std::function<void(Node*, int)> walk = [&](Node* n, int depth) {
    char line[160];
    Rect f = n->frame();
    // `%*s` pads an empty string to twice the depth, so a node at depth 3 is indented by 6 spaces.
    // Only this head is bounded by the buffer; text, symbol and id are appended to the string
    // afterwards at full length.
    std::snprintf(line, sizeof line, "%*s%s [%.1f %.1f %.1f %.1f]", depth * 2, "", roleName(n->impl().role()), f.x, f.y,
                  f.width, f.height);
    out += line;
    if (!n->impl().text().empty()) out += " \"" + n->impl().text() + "\"";
    if (!n->impl().symbolName().empty()) out += " symbol=" + n->impl().symbolName();
    if (const AnyId* id = n->impl().explicitId()) out += " id=" + id->text();
    out += "\n";
    for (auto& c : n->children()) walk(c.get(), depth + 1);
  };
  if (tree_.root()) walk(tree_.root(), 0);
  return out;
}

}  // namespace tavro::ui
