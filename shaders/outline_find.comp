#version 450
// Outline, first step: flags the 8 x 8 tiles whose pixels hold the selected or the hovered
// id. One group per tile.
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 8, local_size_y = 8) in;
#include "outline_ids.glsl"

void main() {
  ivec2 size = textureSize(u_ids, 0);
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  uvec2 ids = outline_ids(size);
  uint own = id_at_image(p, size);
  if (p.x < size.x && p.y < size.y && own != 0u && (own == ids.x || own == ids.y)) {
    uint tiles_x = gl_NumWorkGroups.x;
    atomicOr(work.words[gl_WorkGroupID.y * tiles_x + gl_WorkGroupID.x], 1u);
  }
}
