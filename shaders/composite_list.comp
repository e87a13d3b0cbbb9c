#version 450
// Lists the composite's 8 x 8 tiles that can take native pixels: those reaching into a side
// margin, and those holding a GS pixel that is owned or has an owned one among its four
// neighbours (elsewhere the composite is the GS picture at scale). Sizes the composite's
// indirect dispatch to them: one group per listed tile, in rows of pc.row groups. One
// invocation per tile.
layout(local_size_x = 8, local_size_y = 8) in;

// GS colour, GS depth and owner planes of width x height words each.
layout(set = 0, binding = 0, std430) readonly buffer Gs { uint words[]; } gs;
// The dispatch (x, y, z groups), the number of listed tiles, then the tiles (x | y << 16).
layout(set = 0, binding = 1, std430) buffer List {
  uint groups_x;
  uint groups_y;
  uint groups_z;
  uint count;
  uint tiles[];
} list;

layout(push_constant) uniform Push {
  uint width;
  uint height;
  uint scale;
  uint margin;
  uint row;  // the most groups in a row of the composite's dispatch
} pc;

bool owned(int x, int y) {
  if (x < 0 || y < 0 || x >= int(pc.width) || y >= int(pc.height)) return false;
  return gs.words[2u * pc.width * pc.height + uint(y) * pc.width + uint(x)] != 0u;
}

void main() {
  uvec2 t = gl_GlobalInvocationID.xy;
  if (t == uvec2(0u)) list.groups_z = 1u;
  uint tw = pc.scale * (pc.width + 2u * pc.margin), th = pc.scale * pc.height;
  if (t.x * 8u >= tw || t.y * 8u >= th) return;
  // The GS columns (margin included) and rows the tile's samples lie in.
  int x0 = int(t.x * 8u / pc.scale) - int(pc.margin);
  int x1 = int((min(t.x * 8u + 8u, tw) - 1u) / pc.scale) - int(pc.margin);
  int y0 = int(t.y * 8u / pc.scale);
  int y1 = int((min(t.y * 8u + 8u, th) - 1u) / pc.scale);
  bool listed = x0 < 0 || x1 >= int(pc.width);
  // An owned pixel in the box widened by one column each side, or in the row above or
  // below it within its columns.
  for (int y = y0; y <= y1 && !listed; y++)
    for (int x = x0 - 1; x <= x1 + 1 && !listed; x++) listed = owned(x, y);
  for (int x = x0; x <= x1 && !listed; x++) listed = owned(x, y0 - 1) || owned(x, y1 + 1);
  if (!listed) return;
  uint i = atomicAdd(list.count, 1u);
  list.tiles[i] = t.x | t.y << 16;
  atomicMax(list.groups_x, min(i + 1u, pc.row));
  atomicMax(list.groups_y, i / pc.row + 1u);
}
