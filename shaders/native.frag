#version 450
// Native batch fragment shader: modulated texture colour, motion and object id outputs.
layout(location = 0) in vec4 in_colour;
layout(location = 1) in vec2 in_uv;

layout(set = 0, binding = 0) uniform Draw {
  vec4 rows[4];
  vec4 vp_scale;
  vec4 vp_offset;
  vec4 colour_scale;
  vec4 uv_offset;
  vec4 fog;
  vec4 region;
  vec4 depth;
  vec4 fogcol;
  ivec4 gs0;
  vec4 fix;
  ivec4 wrap;
  ivec4 minmax;
  vec4 prev_rows[4];
  vec4 motion;
  vec4 object;  // x object id / 65535
} u;
layout(set = 0, binding = 1) uniform sampler2D tex;

layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_motion;
layout(location = 2) out float out_id;

void main() {
  vec4 p = in_colour;
  if ((u.gs0.x & 8) != 0) p = min(floor(texture(tex, in_uv) * 255.0 + 0.5) * p / 128.0, vec4(255.0));
  out_colour = vec4(p.rgb / 255.0, min(p.a / 128.0, 1.0));
  out_motion = vec2(0.0);
  out_id = u.object.x;
}
