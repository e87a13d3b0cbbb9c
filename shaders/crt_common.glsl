// The CRT passes' shared push-constant block and their linear-light sample.
//
// The pass runs in four draws, so that a window pixel does not sample the picture some
// forty times:
// - crt_taps.frag: the picture in linear light at every place a beam tap can fall: along
//   each beam row, in steps of the taps' spacing (half a source column);
// - crt_rows.frag: each beam row's horizontal beam, at the same places (the taps summed);
// - crt_glow.frag: bloom and halation on a grid of half the source's resolution;
// - crt.frag (the tube): curvature, the vertical profile of the two nearest beam rows,
//   mask, glow and strength, per window pixel.
layout(push_constant) uniform Crt {
  vec2 src;   // source lines, source columns
  vec2 view;  // viewport width, height in pixels
  float scanlines;
  float mask;
  float halation;
  float bloom;
  float curvature;
  float param;
  float strength;
  int style;
  int interlace;
  float w[4];  // the horizontal beam's tap weights for |i| = 0..3, summing to 1
  float rows;  // texel rows of the beam-row images: beam rows -1 .. last + 1
  vec2 glow;   // size of the glow image
} pc;

vec3 lin(vec4 c) { return pow(max(c.rgb, vec3(0.0)), vec3(2.2)); }

// Beam lines: one per source line, or one per field line (two source lines) interlaced.
float beam_lines() { return pc.interlace != 0 ? pc.src.x * 0.5 : pc.src.x; }

// The beam rows are kept at 2 * columns places across, place k at x = (k + 0.5) * step,
// step = 0.5 / columns, so that the taps of a place fall on places. The beam-row image has
// one more place at each side (place k in texel k + 1), the tap image four (texel k + 4).
const int kRowMargin = 1;
const int kTapMargin = 4;
