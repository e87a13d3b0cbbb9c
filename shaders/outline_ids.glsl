// What the outline passes share: the push block, the id image and the ids to outline.
layout(set = 0, binding = 0) uniform sampler2D u_ids;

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

// The work list: the last step's indirect dispatch (x, y, z groups: up to kRow listed
// tiles a row), the number of listed tiles, a flag per 8 x 8 tile (its pixels hold an
// outlined id) and the listed tiles as x | y << 16.
layout(set = 0, binding = 2, std430) buffer Work {
  uint groups_x;
  uint groups_y;
  uint groups_z;
  uint count;
  uint words[];  // [0, tiles) flags, [tiles, 2 tiles) list
} work;
const uint kRow = 4096u;

const int kMaxRadius = 8;  // at most one tile: a tile's ring reaches only its 8 neighbours

uint id_at_image(ivec2 q, ivec2 size) {
  return uint(round(texelFetch(u_ids, clamp(q, ivec2(0), size - 1), 0).r * 65535.0));
}

// The selected id and the hovered one: the game's, or the hoverable id under the pointer
// (1..256, its bit set in the mask); none when it is the selected one.
uvec2 outline_ids(ivec2 size) {
  uint selected = uint(max(pc.selected, 0));
  uint hovered = uint(max(pc.hovered, 0));
  if (pc.pointer.x >= 0) {
    uint u = id_at_image(pc.pointer, size);
    if (u >= 1u && u <= 256u && (pc.mask[(u - 1u) >> 5] & (1u << ((u - 1u) & 31u))) != 0u) hovered = u;
  }
  if (hovered == selected) hovered = 0u;
  return uvec2(selected, hovered);
}
