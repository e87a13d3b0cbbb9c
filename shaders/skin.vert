#version 450
#extension GL_GOOGLE_include_directive : require
// Skinned and lit model vertices: the vector unit's program, then the GS screen mapping
// onto the render target of the per-draw block.
#include "native_draw.glsl"
#include "skin_math.glsl"

layout(location = 0) in vec4 a_pos_u;    // position, U
layout(location = 1) in vec4 a_nrm_v;    // normal, V
layout(location = 2) in vec4 a_colour;   // vertex colour
layout(location = 3) in uvec4 a_refs;    // bone references (and weights in modes 2 and 3)
layout(location = 4) in vec4 a_weights;  // mode 0 weights
layout(location = 5) in vec4 a_prev;     // previous position

layout(location = 0) out vec4 v_colour;
layout(location = 1) out vec2 v_uv;
layout(location = 2) out float v_fog;
layout(location = 3) out vec4 v_clip;
layout(location = 4) out vec4 v_prev;
layout(location = 5) out vec3 v_normal;
layout(location = 6) out vec3 v_position;
layout(location = 7) out vec4 v_vertex_colour;

void main() {
  SkinVertex o = skin_vertex(a_pos_u, a_nrm_v, a_colour, a_refs, a_weights, a_prev, int(u.motion.w),
                             gl_VertexIndex == 0);
  v_colour = o.colour;
  v_uv = o.uv;
  v_fog = o.fog;
  v_clip = o.clip;
  v_prev = o.prev;
  v_normal = o.N;
  v_position = o.P;
  v_vertex_colour = a_colour;
  vec2 n = ((o.screen.xy - u.region.xy) + 0.5) * u.region.zw * 2.0 - 1.0;
  float d = clamp(floor(o.screen.z) * u.depth.x, 0.0, 1.0);
  float w = (o.q == 0.0 || abs(o.clip.w) > 1e30) ? 1.0 : o.clip.w;
  gl_Position = vec4(n * w, d * w, w);
}
