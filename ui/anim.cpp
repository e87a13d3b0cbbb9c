#include "ui/anim.h"

#include <unordered_map>

#include "ui/overlay_calls.h"  // the overlay frame calls AnimFrame and AnimGc through it

namespace qvnui {
namespace {

// Node-based, so references handed out by Anim stay valid while other keys come and go.
std::unordered_map<uint64_t, AnimState> g_anim;
double g_now = 0.0;

}  // namespace

void AnimFrame(double now) { g_now = now; }
double AnimNow() { return g_now; }

AnimState& Anim(uint64_t key, float x, float y) {
  AnimState& s = g_anim[key];
  if (s.live && !(g_now - s.last > 0.25)) {
    s.last = g_now;
    return s;
  }
  s.live = true;
  s.born = g_now;
  s.pos = ImVec2(x, y);
  s.last = g_now;
  return s;
}

ImVec2 Spring(AnimState& state, float tx, float ty) {
  state.pos = ImVec2(tx, ty);
  return state.pos;
}

float FadeIn(AnimState&) { return 1.0f; }

float Tween(AnimState&, float target) { return target; }

void AnimGc(double age) {
  for (auto it = g_anim.begin(); it != g_anim.end();) {
    if (g_now - it->second.last > age)
      it = g_anim.erase(it);
    else
      ++it;
  }
}

size_t AnimCountForTest() { return g_anim.size(); }

}  // namespace qvnui
