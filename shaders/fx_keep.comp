#version 450
// After the overlays' replay: the samples of the listed GS pixels take back the GS's own
// colour and depth (pixels the GS drew over after the overlays, or where a refused draw
// keeps its picture: the GS's colour there already holds every overlay).
//
// Entry k of the list: x | y << 16 (1x pixel), colour (RGBA8, R low), depth, 1 when the
// depth is given. Invocation i draws sample i mod scale² of entry i / scale².
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Keep { uvec4 e[]; };
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D colour;
layout(set = 0, binding = 2, r32ui) uniform writeonly uimage2D depth;

layout(push_constant) uniform Push {
  uint count, scale, margin, pad;
} pc;

void main() {
  const uint i = (gl_WorkGroupID.y * 65535u + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
  const uint ss = pc.scale * pc.scale;
  const uint k = i / ss;
  if (k >= pc.count) return;
  const uint r = i - k * ss;
  const uvec4 v = e[k];
  const ivec2 X = ivec2(int((v.x & 0xFFFFu) + pc.margin), int(v.x >> 16)) * int(pc.scale) +
                  ivec2(int(r % pc.scale), int(r / pc.scale));
  imageStore(colour, X, unpackUnorm4x8(v.y));
  if (v.w != 0u) imageStore(depth, X, uvec4(v.z));
}
