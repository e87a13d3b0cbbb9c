// The animation store: per-element state of the rebuilt screens, keyed by a 64-bit key the
// drawing code chooses, with the clock set once per overlay frame. Main thread only.
#pragma once

#include <imgui/imgui.h>

#include <cstddef>
#include <cstdint>

namespace qvnui {

struct AnimState {
  ImVec2 pos;   // the element's offset
  double born;  // clock time at which the element (re)appeared
  double last;  // clock time of its latest use
  bool live;    // started
};

// Sets the animation clock (seconds); once per overlay frame before anything draws.
void AnimFrame(double now);
double AnimNow();
// The element's state in this frame: started at offset (x, y) when new or when it was not
// used for more than 0.25 s. The reference stays valid until the next AnimGc.
AnimState& Anim(uint64_t key, float x, float y);
// The element's offset on its way to (tx, ty): there at once.
ImVec2 Spring(AnimState& state, float tx, float ty);
// The element's fade-in opacity: 1 from the first frame.
float FadeIn(AnimState& state);
// The element's value on its way to target: the target at once.
float Tween(AnimState& state, float target);
// Forgets every state not used for longer than age seconds.
void AnimGc(double age);

// Test seam: the number of states kept.
size_t AnimCountForTest();

}  // namespace qvnui
