#version 450
#extension GL_GOOGLE_include_directive : require
// CRT tube: curvature, the vertical profile of the two nearest beam rows (brighter beams
// are wider), phosphor mask, glow, mixed with the plain picture by strength. Works in
// linear light (2.2); the beam rows and the glow come from their own passes.
#include "crt_common.glsl"

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;
layout(set = 0, binding = 0) uniform sampler2D u_src;
layout(set = 0, binding = 1) uniform sampler2D u_rows;
layout(set = 0, binding = 2) uniform sampler2D u_glow;

void main() {
  // Curvature. The edge fade runs from 1 inside to 0 over the last two pixels of each edge.
  vec2 p = v_uv * 2.0 - 1.0;
  float k = pc.curvature;
  vec2 q = vec2(p.x * (1.0 + k * p.y * p.y), p.y * (1.0 + k * p.x * p.x)) / (1.0 + k);
  vec2 e = vec2(1.0) - smoothstep(vec2(1.0) - vec2(4.0) / pc.view, vec2(1.0), abs(q));
  vec2 t = q * 0.5 + 0.5;
  if (abs(q.x) * 0.5 > 0.5 || abs(q.y) * 0.5 > 0.5) {
    o_color = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }

  // The two beam rows around the pixel (exact where the pixel's column is a place, e.g.
  // 1024 pixels across 512 columns without curvature; between places interpolated).
  float y = t.y * beam_lines() - 0.5;
  float r = floor(y);
  float f = y - r;
  float places = 2.0 * pc.src.y;
  float u = (t.x * places + float(kRowMargin)) / (places + float(2 * kRowMargin));
  vec3 row0 = texture(u_rows, vec2(u, (r + 1.5) / pc.rows)).rgb;
  vec3 row1 = texture(u_rows, vec2(u, (r + 2.5) / pc.rows)).rgb;

  // Vertical profile: brighter beams are wider.
  vec3 w0 = mix(vec3(0.28), vec3(0.5), sqrt(clamp(row0, 0.0, 1.0)));
  vec3 w1 = mix(vec3(0.28), vec3(0.5), sqrt(clamp(row1, 0.0, 1.0)));
  vec3 d0 = vec3(f) / w0;
  vec3 d1 = vec3(1.0 - f) / w1;
  vec3 beam = row0 * exp(-(d0 * d0)) + row1 * exp(-(d1 * d1));
  vec3 plain = mix(row0, row1, f);
  vec3 color = mix(plain, beam * (1.0 + 0.6 * pc.scanlines), pc.scanlines);

  // Phosphor mask.
  vec2 pos = gl_FragCoord.xy;
  if (pc.style == 4) pos *= 1.5;
  if (pc.style != 0 && pc.mask > 0.0) {
    float lo = 1.0 - 0.6 * pc.mask;
    float hi = 1.0 + 0.35 * pc.mask;
    int ix = int(pos.x);
    int iy = int(pos.y);
    int c = -1;
    if (pc.style == 1 || pc.style == 4) {
      c = ix % 3;
    } else if (pc.style == 2) {
      if (iy % 3 != 2) c = ((ix + 3 * ((iy / 3) & 1)) % 6) / 2;
    } else {
      c = (ix + 2 * (iy & 1)) % 3;
    }
    vec3 m = vec3(lo);
    if (c == 0) m.r = hi;
    if (c == 1) m.g = hi;
    if (c == 2) m.b = hi;
    color *= m;
  }

  // Glow.
  if (pc.bloom > 0.0 || pc.halation > 0.0) {
    color = (color + texture(u_glow, t).rgb) / (1.0 + 0.15 * (pc.bloom + pc.halation));
  }

  // Strength: at full strength the plain picture is not needed.
  vec3 outc = color;
  if (pc.strength < 1.0) outc = mix(lin(texture(u_src, v_uv)), color, pc.strength);
  if (pc.curvature > 0.0) outc *= e.x * e.y;
  o_color = vec4(pow(clamp(outc, 0.0, 1.0), vec3(0.4545454)), 1.0);
}
