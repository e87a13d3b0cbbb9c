#version 450
#extension GL_GOOGLE_include_directive : require
// Native batch vertices: the game's matrix, then the GS's screen mapping (1/16-pixel
// snapping, depth in the frame's depth format) onto the render target.
#include "native_draw.glsl"

layout(location = 0) in vec4 a_pos_u;   // x, y, z, U
layout(location = 1) in vec4 a_color;   // 0..255
layout(location = 2) in float a_v;
layout(location = 3) in vec3 a_prev;    // previous position

layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_uv;
layout(location = 2) out float v_fog;
layout(location = 3) out vec4 v_clip;
layout(location = 4) out vec4 v_prev;

void main() {
  vec4 clip = a_pos_u.x * u.rows[0] + a_pos_u.y * u.rows[1] + a_pos_u.z * u.rows[2] + u.rows[3];
  float q = 1.0 / clip.w;
  v_uv = vec2(a_pos_u.w + u.uv_offset.x, a_v + u.uv_offset.y);
  v_color = floor(min(a_color * u.color_scale, vec4(255.0)));
  v_fog = floor(clamp(u.fog.z + u.fog.w * q, u.fog.x, u.fog.y));
  vec3 s = u.vp_offset.xyz + clip.xyz * q * u.vp_scale.xyz;
  s.xy = trunc(s.xy * 16.0) / 16.0;
  vec2 n = ((s.xy - u.region.xy) + 0.5) * u.region.zw * 2.0 - 1.0;
  float d = clamp(floor(s.z) * u.depth.x, 0.0, 1.0);
  gl_Position = vec4(n * clip.w, d * clip.w, clip.w);
  v_clip = clip;
  v_prev = clip;
  if (u.motion.z != 0.0)
    v_prev = a_prev.x * u.prev_rows[0] + a_prev.y * u.prev_rows[1] + a_prev.z * u.prev_rows[2] + u.prev_rows[3];
}
