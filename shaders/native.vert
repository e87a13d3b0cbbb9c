#version 450
// Native batch vertex shader: the batch's clip matrix and viewport into the target.
layout(location = 0) in vec4 in_pos_u;    // x, y, z, U
layout(location = 1) in vec4 in_colour;   // 0 to 255
layout(location = 2) in float in_v;
layout(location = 3) in vec3 in_prev;

layout(set = 0, binding = 0) uniform Draw {
  vec4 rows[4];
  vec4 vp_scale;
  vec4 vp_offset;
  vec4 colour_scale;
  vec4 uv_offset;
  vec4 fog;
  vec4 region;  // offset x, offset y, 1 / width, 1 / height
  vec4 depth;   // x depth scale
  vec4 fogcol;
  ivec4 gs0;
  vec4 fix;
  ivec4 wrap;
  ivec4 minmax;
  vec4 prev_rows[4];
  vec4 motion;
} u;

layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;

void main() {
  vec4 clip = in_pos_u.x * u.rows[0] + in_pos_u.y * u.rows[1] + in_pos_u.z * u.rows[2] + u.rows[3];
  float q = 1.0 / clip.w;
  vec3 s = u.vp_offset.xyz + clip.xyz * q * u.vp_scale.xyz;
  vec2 n = ((s.xy - u.region.xy) + 0.5) * u.region.zw * 2.0 - 1.0;
  float d = clamp(floor(s.z) * u.depth.x, 0.0, 1.0);
  gl_Position = vec4(n * clip.w, d * clip.w, clip.w);
  out_colour = floor(min(in_colour * u.colour_scale, vec4(255.0)));
  out_uv = vec2(in_pos_u.w, in_v) + u.uv_offset.xy;
}
