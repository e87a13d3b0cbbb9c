#version 450
// dst[0] = src[0] + k, at whatever offsets the buffers are bound.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform U { uint k; } u;
layout(set = 0, binding = 1) readonly buffer In { uint v[]; } src;
layout(set = 0, binding = 2) writeonly buffer Out { uint v[]; } dst;
void main() { dst.v[0] = src.v[0] + u.k; }
