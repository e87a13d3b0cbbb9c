#version 450
// The shadow map's casters: positions already skinned and mapped by the caster pass.
layout(location = 0) in vec4 a_clip;
void main() { gl_Position = a_clip; }
