#version 450
// Outline, second step: lists the tiles a ring can reach (a flagged tile or one of its 8
// neighbours) and sizes the last step's dispatch to them. One invocation per tile.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 64) in;
#include "outline_ids.glsl"

void main() {
  ivec2 size = textureSize(u_ids, 0);
  ivec2 tiles = (size + 7) / 8;
  uint t = gl_GlobalInvocationID.x;
  if (t == 0u) work.groups_z = 1u;
  if (t >= uint(tiles.x * tiles.y)) return;
  ivec2 at = ivec2(int(t) % tiles.x, int(t) / tiles.x);
  uint any = 0u;
  for (int dy = -1; dy <= 1; dy++)
    for (int dx = -1; dx <= 1; dx++) {
      ivec2 q = clamp(at + ivec2(dx, dy), ivec2(0), tiles - 1);
      any |= work.words[q.y * tiles.x + q.x];
    }
  if (any != 0u) {
    uint i = atomicAdd(work.count, 1u);
    work.words[uint(tiles.x * tiles.y) + i] = uint(at.x) | uint(at.y) << 16;
    atomicMax(work.groups_x, min(i + 1u, kRow));
    atomicMax(work.groups_y, i / kRow + 1u);
  }
}
