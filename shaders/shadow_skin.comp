#version 450
#extension GL_GOOGLE_include_directive : require
// The shadow map's casters, skinned once per vblank in one dispatch (a row of groups per
// caster): each vertex's point through the vector unit's skinning and the map's screen
// mapping, written as the clip position the depth-only draw passes straight through.
#include "skin_math.glsl"

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) readonly buffer Vertices { vec4 vtx[]; };  // six per vertex
layout(set = 0, binding = 1, std430) writeonly buffer Positions { vec4 pos[]; };
struct Caster {
  vec4 rows[4];  // object to the map's clip space
  ivec4 a;       // skinning mode, palette base, first vertex's vec4 in Vertices, vertices
  uvec4 b;       // x: first vertex's vec4 in Positions
};
layout(set = 0, binding = 4, std430) readonly buffer Casters { Caster caster[]; };

layout(push_constant) uniform Push {
  vec4 scale;  // the map's screen mapping
  vec4 offset;
  float inv_size;  // 1 / the map's side
  float depth_scale;
} pc;

void main() {
  Caster c = caster[gl_WorkGroupID.y];
  uint v = gl_GlobalInvocationID.x;
  if (v >= uint(c.a.w)) return;
  uint at = uint(c.a.z) + 6u * v;
  vec4 pos_u = vtx[at], refs = vtx[at + 3u], weights = vtx[at + 4u];
  vec3 P = skin_point(c.a.x, c.a.y, floatBitsToUint(refs), weights, pos_u.xyz);
  // As the skinned vertex program maps it (mirroring is off for the map).
  vec4 clip = clip_of(c.rows, P);
  float q = abs(clip.w) < 1.1754944e-38 ? 0.0 : 1.0 / clip.w;
  vec3 s = add_s(mul_s(mul_s(clip.xyz, q), pc.scale.xyz), pc.offset.xyz);
  s.xy = trunc(s.xy * 16.0) / 16.0;
  vec2 n = (s.xy + 0.5) * pc.inv_size * 2.0 - 1.0;
  float d = clamp(floor(s.z) * pc.depth_scale, 0.0, 1.0);
  float w = (q == 0.0 || abs(clip.w) > 1e30) ? 1.0 : clip.w;
  pos[c.b.x + v] = vec4(n * w, d * w, w);
}
