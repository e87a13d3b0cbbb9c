#version 450
#extension GL_GOOGLE_include_directive : require
// CRT beam rows: texel (n, j) holds the horizontal beam of beam row j - 1 at place n - 1,
// the weighted sum of the seven taps around it.
#include "crt_common.glsl"

layout(location = 0) out vec4 o_row;
layout(set = 0, binding = 0) uniform sampler2D u_taps;

void main() {
  ivec2 at = ivec2(gl_FragCoord.xy) + ivec2(kTapMargin - kRowMargin, 0);
  vec3 sum = pc.w[0] * texelFetch(u_taps, at, 0).rgb;
  for (int i = 1; i <= 3; ++i) {
    sum += pc.w[i] * (texelFetch(u_taps, at - ivec2(i, 0), 0).rgb + texelFetch(u_taps, at + ivec2(i, 0), 0).rgb);
  }
  o_row = vec4(sum, 1.0);
}
