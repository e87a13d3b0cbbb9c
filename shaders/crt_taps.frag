#version 450
#extension GL_GOOGLE_include_directive : require
// CRT beam taps: texel (m, j) holds the picture in linear light at place m - 4 of beam
// row j - 1 (interlaced, the mean of its two source lines).
#include "crt_common.glsl"

layout(location = 0) out vec4 o_tap;
layout(set = 0, binding = 0) uniform sampler2D u_src;

void main() {
  float step = 0.5 / pc.src.y;
  float x = (floor(gl_FragCoord.x) - float(kTapMargin) + 0.5) * step;
  float yc = (floor(gl_FragCoord.y) - 0.5) / beam_lines();
  vec3 c;
  if (pc.interlace != 0) {
    vec2 half_line = vec2(0.0, 0.5 / pc.src.x);
    c = 0.5 * (lin(texture(u_src, vec2(x, yc) - half_line)) + lin(texture(u_src, vec2(x, yc) + half_line)));
  } else {
    c = lin(texture(u_src, vec2(x, yc)));
  }
  o_tap = vec4(c, 1.0);
}
