#version 450
#extension GL_GOOGLE_include_directive : require
// Skinned and lit model pixels: the vertex colour, or the first pass's lights again per
// pixel, then the GS's texture, alpha-test and fog rules and the three outputs.
#define NATIVE_FRAGMENT
#include "native_draw.glsl"
#include "skin_math.glsl"

layout(location = 0) in vec4 v_colour;
layout(location = 1) in vec2 v_uv;
layout(location = 2) in float v_fog;
layout(location = 3) in vec4 v_clip;
layout(location = 4) in vec4 v_prev;
layout(location = 5) in vec3 v_normal;
layout(location = 6) in vec3 v_position;
layout(location = 7) in vec4 v_vertex_colour;

layout(location = 0) out vec4 o_color;

// The lights again per pixel (specialised: 0 off, 1 on; -1 reads the block's flag).
layout(constant_id = 2) const int kPerPixelLights = -1;
layout(location = 1) out vec2 o_motion;
layout(location = 2) out float o_id;

void main() {
  vec4 P = v_colour;
  bool per_pixel = kPerPixelLights >= 0 ? kPerPixelLights != 0 : k.m14.z != 0;
  if (per_pixel && int(u.motion.w) == 0) {
    SkinColour c = skin_colour(v_position, normalised(v_normal), v_vertex_colour, v_uv, 0, 255.0);
    P.rgb = c.rgb;
  }
  vec4 C;
  if (!gs_pixel(P, v_uv, v_fog, C)) discard;
  o_color = gs_colour_out(C);
  o_motion = gs_motion_wanted() ? gs_motion_out(v_clip, v_prev) : vec2(0.0);
  o_id = gs_id_wanted() ? u.object.x : 0.0;
}
