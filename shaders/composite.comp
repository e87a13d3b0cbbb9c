#version 450
// Composite of the native redraw with the GS frame buffer: native colour where its depth
// is set, else the GS colour.
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D native_colour;
layout(set = 0, binding = 1) uniform sampler2D native_depth;
layout(set = 0, binding = 2) uniform sampler2D native1x_colour;
layout(set = 0, binding = 3) uniform sampler2D native1x_depth;
layout(set = 0, binding = 4, std430) readonly buffer Gs { uint words[]; } gs;
layout(set = 0, binding = 5, rgba8) uniform writeonly image2D out_colour;
layout(set = 0, binding = 6, r32ui) uniform writeonly uimage2D out_depth;

layout(push_constant) uniform Push {
  uint width;
  uint height;
  uint scale;
  int threshold;
  float depth_factor;
  uint owner;
  uint margin;
} pc;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  uint tw = pc.scale * (pc.width + 2u * pc.margin), th = pc.scale * pc.height;
  if (p.x >= int(tw) || p.y >= int(th)) return;
  int qx = clamp(p.x / int(pc.scale) - int(pc.margin), 0, int(pc.width) - 1);
  int qy = p.y / int(pc.scale);
  uint i = uint(qy) * pc.width + uint(qx);
  vec4 g = unpackUnorm4x8(gs.words[i]);
  uint gd = gs.words[pc.width * pc.height + i];
  float nd = texelFetch(native_depth, p, 0).r;
  if (nd > 0.0) {
    imageStore(out_colour, p, vec4(texelFetch(native_colour, p, 0).rgb, g.a));
    imageStore(out_depth, p, uvec4(uint(clamp(nd * pc.depth_factor, 0.0, 4294967040.0))));
  } else {
    imageStore(out_colour, p, g);
    imageStore(out_depth, p, uvec4(gd));
  }
}
