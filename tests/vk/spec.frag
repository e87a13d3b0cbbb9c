#version 450
// Red and green from specialisation constants 0 and 3 (in 1/255; defaults 10 and 20).
layout(constant_id = 0) const int kRed = 10;
layout(constant_id = 3) const int kGreen = 20;
layout(location = 0) out vec4 out_color;
void main() { out_color = vec4(float(kRed) / 255.0, float(kGreen) / 255.0, 0.0, 1.0); }
