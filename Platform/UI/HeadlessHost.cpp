/*
 * Drives a view tree without a window: callers look up nodes, send input, move time and take
 * pictures. Queries, renders and advance() update the tree first, so they see the latest state,
 * while tap(Point), key() and dump() work on the tree as it stands. Taps by query or node end in
 * tap(Point) at the centre of the node's frame, so they pass through the tree's own input path.
 */
#include "Platform/UI/HeadlessHost.h"

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "Platform/Dispatch/VirtualClock.h"
#include "Platform/UI/Node.h"

namespace tavro::ui {

namespace {

const char* roleName(Role r) {
  switch (r) {
    case Role::none: return "node";
    case Role::view: return "view";
    case Role::text: return "text";
    case Role::image: return "image";
    case Role::symbol: return "symbol";
    case Role::shape: return "shape";
    case Role::color: return "color";
    case Role::spacer: return "spacer";
    case Role::divider: return "divider";
    case Role::stack: return "stack";
    case Role::scroll: return "scroll";
    case Role::list: return "list";
    case Role::section: return "section";
    case Role::geometry: return "geometry";
  }
  return "?";
}

// Each part starts with a space, so the result can follow "no node matches" directly; a query for
// role text and id "a" gives " role=text id=a".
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

HeadlessHost::HeadlessHost(Element root, Size size, EdgeInsets safeArea) : tree_(std::move(root), size, safeArea) {}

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

// For callers that cannot go on without the node: the exception carries the query and the whole
// tree, which find() has just updated.
NodeRef HeadlessHost::get(const Query& q) {
  auto n = find(q);
  if (!n) throw std::runtime_error("no node matches" + describe(q) + "\n" + dump());
  return *n;
}

bool HeadlessHost::tap(const Query& q) {
  auto n = find(q);
  return n && tap(*n);
}

// A reference that is no longer valid gives false and sends no touch.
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

bool HeadlessHost::key(const KeyEvent& event) {
  return tree_.key(event);
}

// The first update lets pending builds schedule their work before time moves; the second shows
// what the elapsed time changed. A clock that is not virtual throws before the tree is touched.
void HeadlessHost::advance(Duration d) {
  auto* clock = dynamic_cast<VirtualClock*>(&Clock::shared());
  if (!clock) throw std::logic_error("HeadlessHost::advance needs a virtual clock (test::ScopedVirtualClock)");
  tree_.update();
  clock->advance(d);
  tree_.update();
}

RenderedImage HeadlessHost::render(Appearance appearance, double scale) {
  tree_.update();
  return RenderedImage::of(tree_, appearance, scale);
}

// The new size stays in force after the picture is taken.
RenderedImage HeadlessHost::render(Size size, Appearance appearance, double scale) {
  setSize(size);
  return render(appearance, scale);
}

bool HeadlessHost::writePng(const std::filesystem::path& path, Appearance appearance, double scale) {
  return render(appearance, scale).writePng(path);
}

std::string HeadlessHost::dump() {
  std::string out;
  std::function<void(Node*, int)> walk = [&](Node* n, int depth) {
    char line[160];
    Rect f = n->frame();
    // The empty string padded to depth * 2 makes the indent, so a node at depth 2 starts after
    // four spaces. snprintf cuts at the buffer's 160 bytes, terminator included; the text, symbol
    // and id are added to the string afterwards and are not cut.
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
