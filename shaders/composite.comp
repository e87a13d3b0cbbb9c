#version 450
// The per-vblank composite: the native redraw replaces the GS picture where it draws the
// same scene (by the ownership plane, or by depth and the 1x colour compare), the GS picture
// stays elsewhere; the widescreen side margins show native pixels or black. Run over the
// whole target, or over a list of 8 x 8 tiles (the rest being the GS picture already).
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D u_native;      // colour at scale
layout(set = 0, binding = 1) uniform sampler2D u_native_depth;
layout(set = 0, binding = 2) uniform sampler2D u_native1;     // colour at 1x
layout(set = 0, binding = 3) uniform sampler2D u_native1_depth;
// GS colour, GS depth and owner planes of width x height words each (and the cut plane).
layout(set = 0, binding = 4, std430) readonly buffer Gs { uint words[]; } gs;
layout(set = 0, binding = 5, rgba8) uniform writeonly image2D o_color;
layout(set = 0, binding = 6, r32ui) uniform writeonly uimage2D o_depth;
// With a list: its dispatch (x, y, z groups), the number of tiles, then the tiles (x | y << 16).
layout(set = 0, binding = 7, std430) readonly buffer List { uint dispatch[3]; uint count; uint tiles[]; } list;

layout(push_constant) uniform Push {
  uint width;
  uint height;
  uint scale;
  int threshold;
  float depth_factor;  // 1 / the region's depth scale: native depth to GS units
  uint owner;          // the owner plane is present
  uint margin;
  uint tiles;          // 0: a group per 8 x 8 pixels; else a group per listed tile
  uint cuts;           // a fourth plane: the last depth cut's depth over each GS pixel
} pc;

uint plane(uint n, ivec2 q) { return gs.words[n * pc.width * pc.height + uint(q.y) * pc.width + uint(q.x)]; }

bool inside(ivec2 q) { return q.x >= 0 && q.y >= 0 && q.x < int(pc.width) && q.y < int(pc.height); }

uint depth_word(float nd) { return uint(clamp(nd * pc.depth_factor, 0.0, 4294967040.0)); }

bool near_enough(float nd, float gd) { return nd * pc.depth_factor + max(64.0, 0.0002 * gd) >= gd; }

// The sample holds the depth a cut put in over the batches before it, and no later batch
// drew over it: the colour under it is an earlier batch's, which the GS picture shows only
// while the pixel is owned and its depth is still the cut's.
bool cut_sample(ivec2 q, float nd) {
  if (pc.cuts == 0u) return false;
  uint c = plane(3u, q);
  return c != 0xFFFFFFFFu && nd == uintBitsToFloat(c);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (pc.tiles != 0u) {
    // The groups take the list's tiles row by row.
    uint i = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
    if (i >= list.count) return;
    uint t = list.tiles[i];
    p = ivec2(int(t & 0xFFFFu), int(t >> 16)) * 8 + ivec2(gl_LocalInvocationID.xy);
  }
  int s = int(pc.scale);
  if (p.x >= s * int(pc.width + 2u * pc.margin) || p.y >= s * int(pc.height)) return;
  ivec2 q = ivec2(p.x / s - int(pc.margin), p.y / s);
  vec4 native = texelFetch(u_native, p, 0);
  float nd = texelFetch(u_native_depth, p, 0).r;

  if (q.x < 0 || q.x >= int(pc.width)) {
    float a = unpackUnorm4x8(plane(0u, ivec2(clamp(q.x, 0, int(pc.width) - 1), q.y))).a;
    imageStore(o_color, p, vec4(nd > 0.0 ? native.rgb : vec3(0.0), a));
    imageStore(o_depth, p, uvec4(nd > 0.0 ? depth_word(nd) : 0u));
    return;
  }

  vec4 G = unpackUnorm4x8(plane(0u, q));
  uint gdw = plane(1u, q);
  float gd = float(gdw);
  bool own = pc.owner != 0u;

  bool wins = false;
  bool cut = nd > 0.0 && cut_sample(q, nd);
  if (nd > 0.0) {
    if (own) {
      if (plane(2u, q) != 0u) {
        wins = !cut || abs(nd * pc.depth_factor - gd) <= max(64.0, 0.0002 * gd);
      } else if (!cut) {
        const ivec2 nb[4] = ivec2[4](ivec2(1, 0), ivec2(-1, 0), ivec2(0, 1), ivec2(0, -1));
        bool edge = false;
        for (int i = 0; i < 4; i++) {
          ivec2 n = q + nb[i];
          if (inside(n) && plane(2u, n) != 0u) edge = true;
        }
        wins = edge && near_enough(nd, gd);
      }
    } else {
      ivec2 p1 = p / s;
      float nd1 = texelFetch(u_native1_depth, p1, 0).r;
      vec3 d = abs(texelFetch(u_native1, p1, 0).rgb - G.rgb) * 255.0;
      wins = near_enough(nd, gd) && nd1 > 0.0 && max(d.r, max(d.g, d.b)) <= float(pc.threshold) + 0.5;
    }
  }
  if (wins) {
    // An owned pixel whose depth the GS rewrote after the batches keeps the GS's depth.
    imageStore(o_color, p, vec4(native.rgb, G.a));
    imageStore(o_depth, p, uvec4(plane(2u, q) == 2u ? gdw : depth_word(nd)));
    return;
  }
  vec3 rgb = G.rgb;
  if (own && (nd == 0.0 || cut) && plane(2u, q) != 0u) {
    // An owned pixel the redraw left empty, or left under a cut: the nearest GS pixel nobody
    // owns.
    vec2 centre = vec2(p) + 0.5;
    float best = 1e30;
    for (int dy = -2; dy <= 2; dy++) {
      for (int dx = -2; dx <= 2; dx++) {
        ivec2 n = q + ivec2(dx, dy);
        if (!inside(n) || plane(2u, n) != 0u) continue;
        vec2 c = (vec2(n + ivec2(int(pc.margin), 0)) + 0.5) * float(s);
        vec2 v = c - centre;
        float dist = dot(v, v);
        if (dist < best) {
          best = dist;
          rgb = unpackUnorm4x8(plane(0u, n)).rgb;
        }
      }
    }
  }
  imageStore(o_color, p, vec4(rgb, G.a));
  imageStore(o_depth, p, uvec4(gdw));
}
