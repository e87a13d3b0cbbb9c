#version 450
// CRT tube: curvature, Gaussian beam rows with brightness-dependent width, phosphor
// mask, glow, mixed with the plain picture by strength. Works in linear light (2.2).
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_color;
layout(set = 0, binding = 0) uniform sampler2D u_src;

layout(push_constant) uniform Crt {
  vec2 src;   // source lines, source columns
  vec2 view;  // viewport width, height in pixels
  float scanlines;
  float mask;
  float halation;
  float bloom;
  float curvature;
  float param;
  float strength;
  int style;
  int interlace;
} pc;

vec3 lin(vec4 c) { return pow(max(c.rgb, vec3(0.0)), vec3(2.2)); }

vec3 beam_sample(vec2 pos) {
  if (pc.interlace != 0) {
    vec2 half_line = vec2(0.0, 0.5 / pc.src.x);
    return 0.5 * (lin(texture(u_src, pos - half_line)) + lin(texture(u_src, pos + half_line)));
  }
  return lin(texture(u_src, pos));
}

vec3 beam_row(vec2 t, float yc) {
  float sigma = max(pc.param, 0.05);
  vec3 sum = vec3(0.0);
  float wsum = 0.0;
  for (int i = -3; i <= 3; ++i) {
    float fi = float(i);
    float w = exp(-0.25 * fi * fi / (2.0 * sigma * sigma));
    sum += w * beam_sample(vec2(t.x + 0.5 * fi / pc.src.y, yc));
    wsum += w;
  }
  return sum / wsum;
}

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

  // Beam rows.
  float lines = pc.interlace != 0 ? pc.src.x * 0.5 : pc.src.x;
  float y = t.y * lines - 0.5;
  float r = floor(y);
  float f = y - r;
  vec3 row0 = beam_row(t, (r + 0.5) / lines);
  vec3 row1 = beam_row(t, (r + 1.5) / lines);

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
    color = (color + 0.45 * pc.bloom * near * near + 0.35 * pc.halation * far) /
            (1.0 + 0.15 * (pc.bloom + pc.halation));
  }

  vec3 base = lin(texture(u_src, v_uv));
  vec3 outc = mix(base, color, pc.strength);
  if (pc.curvature > 0.0) outc *= e.x * e.y;
  o_color = vec4(pow(clamp(outc, 0.0, 1.0), vec3(0.4545454)), 1.0);
}
