#version 450
// Object outline over the composite: a ring around the game's selected object and around
// the hovered one (the game's, or the hoverable object under the pointer), which is also
// brightened. Ids come from the native redraw's id image (R16 unorm, value = id / 65535).
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D u_ids;
layout(set = 0, binding = 1, rgba8) uniform image2D io_color;

layout(push_constant) uniform Push {
  int selected;
  int hovered;
  int radius;
  uint pad0;
  vec4 sel_color;
  vec4 hov_color;
  ivec2 pointer;  // target pixel, (-1, -1) when the pointer is not over the picture
  uint pad1;
  uint pad2;
  uint mask[8];   // bit k: id k + 1 may be hovered
} pc;

const int kMaxRadius = 8;
const int kTile = 8 + 2 * kMaxRadius;

// cos and sin of 0, 15, ..., 345 degrees, written out so that both this pass and its CPU
// model use the same values.
const vec2 kDir[24] = vec2[24](
    vec2(1.0, 0.0), vec2(0.96592583, 0.25881905), vec2(0.86602540, 0.5), vec2(0.70710678, 0.70710678),
    vec2(0.5, 0.86602540), vec2(0.25881905, 0.96592583), vec2(0.0, 1.0), vec2(-0.25881905, 0.96592583),
    vec2(-0.5, 0.86602540), vec2(-0.70710678, 0.70710678), vec2(-0.86602540, 0.5), vec2(-0.96592583, 0.25881905),
    vec2(-1.0, 0.0), vec2(-0.96592583, -0.25881905), vec2(-0.86602540, -0.5), vec2(-0.70710678, -0.70710678),
    vec2(-0.5, -0.86602540), vec2(-0.25881905, -0.96592583), vec2(0.0, -1.0), vec2(0.25881905, -0.96592583),
    vec2(0.5, -0.86602540), vec2(0.70710678, -0.70710678), vec2(0.86602540, -0.5), vec2(0.96592583, -0.25881905));

shared uint s_ids[kTile * kTile];
shared uint s_any;

ivec2 g_size;
ivec2 g_origin;  // image position of s_ids[0]

uint id_at_image(ivec2 q) { return uint(round(texelFetch(u_ids, clamp(q, ivec2(0), g_size - 1), 0).r * 65535.0)); }

// The id at q clamped to the image, from the tile (q lies within the radius of this group).
uint id_at(ivec2 q) {
  ivec2 c = clamp(q, ivec2(0), g_size - 1) - g_origin;
  return s_ids[c.y * kTile + c.x];
}

// Rounded to nearest, halves away from zero. The small bias keeps exact halves (such as
// 3 * cos 60 / 3) halves whatever the device's division rounds to; no other offset lies
// near a half.
float round_away(float v) { return sign(v) * floor(abs(v) + 0.5 + 1.0 / 1024.0); }

void main() {
  g_size = textureSize(u_ids, 0);
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  g_origin = ivec2(gl_WorkGroupID.xy) * 8 - kMaxRadius;
  int radius = clamp(pc.radius, 1, kMaxRadius);

  uint selected = uint(max(pc.selected, 0));
  uint hovered = uint(max(pc.hovered, 0));
  if (pc.pointer.x >= 0) {
    uint u = id_at_image(pc.pointer);
    if (u >= 1u && u <= 256u && (pc.mask[(u - 1u) >> 5] & (1u << ((u - 1u) & 31u))) != 0u) hovered = u;
  }
  if (hovered == selected) hovered = 0u;

  // The tile and its halo, once per group; note whether any outlined id is in it.
  if (gl_LocalInvocationIndex == 0u) s_any = 0u;
  barrier();
  uint any = 0u;
  for (uint i = gl_LocalInvocationIndex; i < uint(kTile * kTile); i += 64u) {
    ivec2 q = g_origin + ivec2(int(i) % kTile, int(i) / kTile);
    uint v = id_at_image(q);
    s_ids[i] = v;
    if (v != 0u && (v == selected || v == hovered)) any = 1u;
  }
  if (any != 0u) atomicOr(s_any, 1u);
  barrier();

  if (p.x >= g_size.x || p.y >= g_size.y || s_any == 0u) return;
  vec4 c = imageLoad(io_color, p);
  vec3 rgb = c.rgb;
  uint own = id_at(p);
  if (hovered != 0u && own == hovered) rgb = min(rgb * 1.12 + 0.03, vec3(1.0));

  for (int which = 0; which < 2; which++) {
    uint id = which == 0 ? selected : hovered;
    if (id == 0u || own == id) continue;
    float s = 0.0;
    for (int k = 0; k < 24 && s < 1.0; k++) {
      vec2 d = kDir[k] * float(radius);
      vec2 d1 = d / 3.0, d2 = (2.0 * d) / 3.0;
      if (id_at(p + ivec2(round_away(d1.x), round_away(d1.y))) == id)
        s = 1.0;
      else if (id_at(p + ivec2(round_away(d2.x), round_away(d2.y))) == id)
        s = max(s, 0.7);
      else if (id_at(p + ivec2(round_away(d.x), round_away(d.y))) == id)
        s = max(s, 0.35);
    }
    if (s > 0.0) {
      vec4 col = which == 0 ? pc.sel_color : pc.hov_color;
      rgb = mix(rgb, col.rgb, s * col.a);
      break;
    }
  }
  imageStore(io_color, p, vec4(rgb, c.a));
}
