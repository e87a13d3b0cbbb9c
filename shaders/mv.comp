#version 450
// Motion vectors of the composite. Mode 0 (right after the composite pass): the native
// motion where the composite shows the native pixel, zero where the GS shows through.
// Mode 1: the debug view, the resolved motion painted over the composite as hue (direction)
// and brightness (length).
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D u_native;
layout(set = 0, binding = 1) uniform sampler2D u_depth;
layout(set = 0, binding = 2) uniform sampler2D u_raw;
layout(set = 0, binding = 3, rgba8) uniform image2D u_composite;
layout(set = 0, binding = 4, rg16f) uniform image2D u_mv;
layout(set = 0, binding = 5, std430) readonly buffer Gs { uint words[]; };

layout(push_constant) uniform Push {
  int width, height;  // the composite
  int view;           // unused by mode 0
  float full;         // scale * the view's full-brightness length
  int scale;
  float depth_factor; // 1 / the region's depth scale
  int owner;          // the word buffer holds an owner plane
  int w1;             // the region's width at 1x
  int margin;         // side margin at 1x
  int mode;           // 0 resolve, 1 paint the view
} pc;

vec3 hue(vec2 m, float len, float full) {
  float h = atan(m.y, m.x) / 6.2831855 + 0.5;
  float b = 0.25 + 0.75 * min(len / full, 1.0);
  vec3 off = vec3(0.0, 2.0 / 3.0, 1.0 / 3.0);
  return clamp(abs(fract(h + off) * 6.0 - 3.0) - 1.0, 0.0, 1.0) * b;
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= pc.width || p.y >= pc.height) return;
  if (pc.mode == 1) {
    vec2 m = imageLoad(u_mv, p).xy;
    float len = length(m);
    vec3 c = len < 0.05 ? vec3(0.25) : hue(m, len, pc.full);
    imageStore(u_composite, p, vec4(c, 1.0));
    return;
  }
  vec2 m = vec2(0.0);
  vec3 c = imageLoad(u_composite, p).rgb;
  float d = texelFetch(u_depth, p, 0).r;
  if (d > 0.0) {
    vec3 nc = texelFetch(u_native, p, 0).rgb;
    vec3 dn = abs(nc - c) * 255.0;
    float delta = max(dn.r, max(dn.g, dn.b));
    int gx = p.x / pc.scale - pc.margin, gy = p.y / pc.scale;
    int h1 = pc.height / pc.scale;
    vec2 raw = texelFetch(u_raw, p, 0).xy;
    if (gx < 0 || gx >= pc.w1) {
      if (delta < 0.5) m = raw;
    } else {
      uint i = uint(gy * pc.w1 + gx);
      uint plane = uint(pc.w1 * h1);
      if (pc.owner != 0) {
        if (words[2u * plane + i] != 0u && delta < 0.5) m = raw;
      } else if (delta < 0.5) {
        vec3 g = unpackUnorm4x8(words[i]).rgb;
        vec3 dg = abs(g - c) * 255.0;
        float gamma = max(dg.r, max(dg.g, dg.b));
        float zgs = float(words[plane + i]);
        if (gamma >= 0.5 || d * pc.depth_factor + max(64.0, 0.0002 * zgs) >= zgs) m = raw;
      }
    }
  }
  imageStore(u_mv, p, vec4(m, 0.0, 0.0));
}
