#version 450
#extension GL_GOOGLE_include_directive : require
// CRT glow: bloom from a ring 1.5 texels out and halation from one 6 texels out, at the
// glow image's texel centres, weighted as the tube adds them.
#include "crt_common.glsl"

layout(location = 0) out vec4 o_glow;
layout(set = 0, binding = 0) uniform sampler2D u_src;

void main() {
  vec2 t = gl_FragCoord.xy / pc.glow;
  vec2 texel = vec2(1.0 / pc.src.y, 1.0 / pc.src.x);
  vec3 near = vec3(0.0);
  vec3 far = vec3(0.0);
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * 0.785398;
    vec2 d = vec2(cos(a), sin(a)) * texel;
    near += lin(texture(u_src, t + 1.5 * d));
    far += lin(texture(u_src, t + 6.0 * d));
  }
  near *= 0.125;
  far *= 0.125;
  o_glow = vec4(0.45 * pc.bloom * near * near + 0.35 * pc.halation * far, 1.0);
}
