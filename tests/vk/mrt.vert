#version 450
// Full-screen triangle at the depth given in the push constants.
layout(push_constant) uniform Push { vec4 color; float depth; } pc;
void main() {
  vec2 uv = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(uv * 2.0 - 1.0, pc.depth, 1.0);
}
