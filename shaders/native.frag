#version 450
#extension GL_GOOGLE_include_directive : require
// Native batch pixels: the GS's texture, alpha-test and fog rules, then colour (with the
// blend factor in alpha), motion and object id.
#define NATIVE_FRAGMENT
#include "native_draw.glsl"

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 2) in float v_fog;
layout(location = 3) in vec4 v_clip;
layout(location = 4) in vec4 v_prev;

layout(location = 0) out vec4 o_color;
layout(location = 1) out vec2 o_motion;
layout(location = 2) out float o_id;

void main() {
  vec4 C;
  if (!gs_pixel(v_color, v_uv, v_fog, C)) discard;
  o_color = gs_colour_out(C);
  o_motion = gs_motion_wanted() ? gs_motion_out(v_clip, v_prev) : vec2(0.0);
  o_id = gs_id_wanted() ? u.object.x : 0.0;
}
