#version 450
// Writes (x, y, x ^ y, 255) / 255 into every pixel of the storage image.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform Push { uvec2 size; } pc;
void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= pc.size.x || p.y >= pc.size.y) return;
  imageStore(dst, ivec2(p), vec4(float(p.x & 255u), float(p.y & 255u), float((p.x ^ p.y) & 255u), 255.0) / 255.0);
}
