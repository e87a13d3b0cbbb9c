#version 450
// A depth cut: the target pixels over the GS pixels of the cut's box whose depth the GS
// changed take the GS's depth; the rest are left as they are.
layout(set = 0, binding = 0, std430) readonly buffer Cut { float depth[]; } cut;
layout(push_constant) uniform Push {
  uint x, y, w, h;  // the box in GS pixels
  uint scale;
  uint margin;
} pc;
layout(location = 0) in vec2 v_uv;

void main() {
  ivec2 q = ivec2(gl_FragCoord.xy) / int(pc.scale) - ivec2(int(pc.margin + pc.x), int(pc.y));
  if (q.x < 0 || q.y < 0 || q.x >= int(pc.w) || q.y >= int(pc.h)) discard;
  float d = cut.depth[uint(q.y) * pc.w + uint(q.x)];
  if (d < 0.0) discard;
  gl_FragDepth = d;
}
