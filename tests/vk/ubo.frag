#version 450
// The colour of a uniform block, with a texture the draws share in the same set.
layout(set = 0, binding = 0) uniform Block { vec4 color; } u;
layout(set = 0, binding = 1) uniform sampler2D tex;
layout(location = 0) out vec4 out_color;
void main() { out_color = u.color * texelFetch(tex, ivec2(0), 0); }
