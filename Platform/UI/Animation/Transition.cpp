/*
 * Builds transitions as two lists of effects, one for coming in and one for going out, and turns
 * such a list into the look of a view at a given moment. The factories each make one effect and
 * put it in both lists; asymmetric and combined then pick from or join finished transitions.
 * TransitionLook::of folds a list, in order, into one alpha, scale, anchor and offset.
 */
#include "Platform/UI/Animation/Transition.h"

#include "Platform/UI/Animation/Animation.h"

namespace tavro::ui {

namespace {

Transition::Effect effect(Transition::Effect::Kind kind) {
  Transition::Effect e;
  e.kind = kind;
  return e;
}

}  // namespace

Transition Transition::both(const Effect& e) {
  Transition t;
  t.insertion_ = t.removal_ = {e};
  return t;
}

Transition Transition::identity() {
  return Transition();
}

Transition Transition::opacity() {
  return both(effect(Effect::Kind::opacity));
}

Transition Transition::scale(double amount, UnitPoint anchor) {
  Effect e = effect(Effect::Kind::scale);
  e.amount = amount;
  e.anchor = anchor;
  return both(e);
}

Transition Transition::move(Edge edge) {
  Effect e = effect(Effect::Kind::move);
  e.edge = edge;
  return both(e);
}

Transition Transition::custom() {
  return both(effect(Effect::Kind::custom));
}

// Each argument gives only one of its lists; the removal of the first and the insertion of the
// second are dropped.
Transition Transition::asymmetric(const Transition& insertion, const Transition& removal) {
  Transition t;
  t.insertion_ = insertion.insertion_;
  t.removal_ = removal.removal_;
  return t;
}

Transition Transition::combined(const Transition& other) const {
  Transition t = *this;
  t.insertion_.insert(t.insertion_.end(), other.insertion_.begin(), other.insertion_.end());
  t.removal_.insert(t.removal_.end(), other.removal_.begin(), other.removal_.end());
  return t;
}

// Effects add up: alphas and scales multiply, offsets sum, and the last scale's anchor wins. An
// empty list leaves the identity look.
TransitionLook TransitionLook::of(const std::vector<Transition::Effect>& effects, double progress, Size size) {
  TransitionLook look;
  const double out = 1 - progress;
  for (const auto& e : effects) {
    switch (e.kind) {
      // Progress is held to 0..1 here alone, so an animation that overshoots can still carry scale
      // and offset past their ends.
      case Transition::Effect::Kind::opacity: look.alpha *= std::max(0.0, std::min(1.0, progress)); break;
      case Transition::Effect::Kind::scale:
        look.scale *= lerp(e.amount, 1.0, progress);
        look.anchor = e.anchor;
        break;
      // At progress 0.25 a view 200 high moving from the bottom sits 0.75 * 200 = 150 below its
      // place.
      case Transition::Effect::Kind::move:
        switch (e.edge) {
          case Edge::top: look.dy -= out * size.height; break;
          case Edge::bottom: look.dy += out * size.height; break;
          case Edge::leading: look.dx -= out * size.width; break;
          case Edge::trailing: look.dx += out * size.width; break;
        }
        break;
      case Transition::Effect::Kind::custom: break;
    }
  }
  return look;
}

}  // namespace tavro::ui
