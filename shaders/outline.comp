#version 450
// Object outline over the composite, last step: a ring around the game's selected object
// and around the hovered one (the game's, or the hoverable object under the pointer), which
// is also brightened. Ids come from the native redraw's id image (R16 unorm, value =
// id / 65535). One group per listed 8 x 8 tile; the others hold no pixel to change.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "outline_ids.glsl"

layout(set = 0, binding = 1, rgba8) uniform image2D io_color;

const int kMaxTile = 8 + 2 * kMaxRadius;

// cos and sin of 0, 15, ..., 345 degrees, written out so that both this pass and its CPU
// model use the same values.
const vec2 kDir[24] = vec2[24](
    vec2(1.0, 0.0), vec2(0.96592583, 0.25881905), vec2(0.86602540, 0.5), vec2(0.70710678, 0.70710678),
    vec2(0.5, 0.86602540), vec2(0.25881905, 0.96592583), vec2(0.0, 1.0), vec2(-0.25881905, 0.96592583),
    vec2(-0.5, 0.86602540), vec2(-0.70710678, 0.70710678), vec2(-0.86602540, 0.5), vec2(-0.96592583, 0.25881905),
    vec2(-1.0, 0.0), vec2(-0.96592583, -0.25881905), vec2(-0.86602540, -0.5), vec2(-0.70710678, -0.70710678),
    vec2(-0.5, -0.86602540), vec2(-0.25881905, -0.96592583), vec2(0.0, -1.0), vec2(0.25881905, -0.96592583),
    vec2(0.5, -0.86602540), vec2(0.70710678, -0.70710678), vec2(0.86602540, -0.5), vec2(0.96592583, -0.25881905));

// The group's 8 x 8 pixels and a halo of the ring radius around them, row pitch 8 + 2r;
// positions beyond the image hold the id at the nearest edge (fetches are clamped).
shared uint s_ids[kMaxTile * kMaxTile];
// The ring as offsets into s_ids: direction k at a third, two thirds and all of the radius.
shared int s_ring[3 * 24];
shared uint s_any;

// Rounded to nearest, halves away from zero. The small bias keeps exact halves (such as
// 3 * cos 60 / 3) halves whatever the device's division rounds to; no other offset lies
// near a half.
int round_away(float v) { return int(sign(v) * floor(abs(v) + 0.5 + 1.0 / 1024.0)); }

void main() {
  uint index = gl_WorkGroupID.y * kRow + gl_WorkGroupID.x;
  if (index >= work.count) return;
  ivec2 size = textureSize(u_ids, 0);
  ivec2 tiles = (size + 7) / 8;
  uint entry = work.words[uint(tiles.x * tiles.y) + index];
  ivec2 tile = ivec2(entry & 0xFFFFu, entry >> 16);
  ivec2 p = tile * 8 + ivec2(gl_LocalInvocationID.xy);
  int radius = clamp(pc.radius, 1, kMaxRadius);
  int pitch = 8 + 2 * radius;
  uvec2 ids = outline_ids(size);
  uint selected = ids.x, hovered = ids.y;

  // The ring's offsets and the tile with its halo, once per group, noting whether an
  // outlined id is in it.
  uint li = gl_LocalInvocationIndex;
  if (li == 0u) s_any = 0u;
  if (li < 24u) {
    vec2 d = kDir[li] * float(radius);
    vec2 d1 = d / 3.0, d2 = (2.0 * d) / 3.0;
    s_ring[3u * li] = round_away(d1.y) * pitch + round_away(d1.x);
    s_ring[3u * li + 1u] = round_away(d2.y) * pitch + round_away(d2.x);
    s_ring[3u * li + 2u] = round_away(d.y) * pitch + round_away(d.x);
  }
  barrier();
  ivec2 origin = tile * 8 - radius;
  // Row and column by a multiply: (i + 0.5) / pitch lies well clear of an integer here,
  // and vector integer division is slow on some devices.
  float inv_pitch = 1.0 / float(pitch);
  bool any = false;
  for (int i = int(li); i < pitch * pitch; i += 64) {
    int row = int((float(i) + 0.5) * inv_pitch);
    uint v = id_at_image(origin + ivec2(i - row * pitch, row), size);
    s_ids[i] = v;
    any = any || (v != 0u && (v == selected || v == hovered));
  }
  if (any) atomicOr(s_any, 1u);
  barrier();

  if (p.x >= size.x || p.y >= size.y || s_any == 0u) return;
  int at = (int(gl_LocalInvocationID.y) + radius) * pitch + int(gl_LocalInvocationID.x) + radius;
  uint own = s_ids[at];
  bool bright = hovered != 0u && own == hovered;

  // The ring of the selected id, else of the hovered one: the strongest of the 24
  // directions, stopping once full.
  float s = 0.0;
  vec4 col = pc.sel_color;
  for (int which = 0; which < 2; which++) {
    uint id = which == 0 ? selected : hovered;
    if (id == 0u || own == id) continue;
    for (int k = 0; k < 24 && s < 1.0; k++) {
      if (s_ids[at + s_ring[3 * k]] == id)
        s = 1.0;
      else if (s_ids[at + s_ring[3 * k + 1]] == id)
        s = max(s, 0.7);
      else if (s_ids[at + s_ring[3 * k + 2]] == id)
        s = max(s, 0.35);
    }
    if (s > 0.0) {
      if (which == 1) col = pc.hov_color;
      break;
    }
  }
  if (!bright && s == 0.0) return;

  vec4 c = imageLoad(io_color, p);
  vec3 rgb = c.rgb;
  if (bright) rgb = min(rgb * 1.12 + 0.03, vec3(1.0));
  if (s > 0.0) rgb = mix(rgb, col.rgb, s * col.a);
  imageStore(io_color, p, vec4(rgb, c.a));
}
