// Skinned and lit models on a real (CPU) Vulkan device with the validation layer: the
// vertex program held against the same arithmetic done here step by step, and skinned
// draws rendered by the redraw and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "cfg/cfg.h"
#include "native/composite.h"
#include "native/gpu.h"
#include "native/shadow.h"
#include "native/intake.h"
#include "native/live.h"
#include "native/native.h"
#include "native/skin/internal.h"
#include "native/skin/skin.h"
#include "native/store.h"
#include "offscreen.h"
#include "peer/native.h"
#include "shaders/qvn_test_skin_spv.h"

namespace {

using V3 = std::array<float, 3>;
using V4 = std::array<float, 4>;

// ---- The vector unit's arithmetic, step by step, as the shaders do it ----

constexpr float kMaxF = 3.4028235e38f;
// Each product, sum and difference is clamped on its own, so an overflow ends at 3.4028235e38 with
// its sign instead of infinity; the probe later counts positions that reach this bound.
float Sat(float x) { return std::min(std::max(x, -kMaxF), kMaxF); }
float Mul(float a, float b) { return Sat(a * b); }
float Add(float a, float b) { return Sat(a + b); }
float Sub(float a, float b) { return Sat(a - b); }
V3 Mul(V3 a, float b) { return {Mul(a[0], b), Mul(a[1], b), Mul(a[2], b)}; }
V3 Mul(V3 a, V3 b) { return {Mul(a[0], b[0]), Mul(a[1], b[1]), Mul(a[2], b[2])}; }
V3 Add(V3 a, V3 b) { return {Add(a[0], b[0]), Add(a[1], b[1]), Add(a[2], b[2])}; }
V3 Sub(V3 a, V3 b) { return {Sub(a[0], b[0]), Sub(a[1], b[1]), Sub(a[2], b[2])}; }
V4 Mul(V4 a, float b) { return {Mul(a[0], b), Mul(a[1], b), Mul(a[2], b), Mul(a[3], b)}; }
V4 Add(V4 a, V4 b) { return {Add(a[0], b[0]), Add(a[1], b[1]), Add(a[2], b[2]), Add(a[3], b[3])}; }
V3 Min(V3 a, float m) { return {std::min(a[0], m), std::min(a[1], m), std::min(a[2], m)}; }
V3 Max0(V3 a) { return {std::max(a[0], 0.0f), std::max(a[1], 0.0f), std::max(a[2], 0.0f)}; }
V3 Xyz(const float* v) { return {v[0], v[1], v[2]}; }
V4 Row(const float* v) { return {v[0], v[1], v[2], v[3]}; }
// c0 v.x + c1 v.y + c2 v.z, summed in that fixed order with a clamp after every step, so the
// rounding follows one order.
V3 Comb3(V3 c0, V3 c1, V3 c2, V3 v) { return Add(Add(Mul(c0, v[0]), Mul(c1, v[1])), Mul(c2, v[2])); }
float Dot(V3 a, V3 b) { return Add(Add(Mul(a[0], b[0]), Mul(a[1], b[1])), Mul(a[2], b[2])); }

// Six 16-byte vectors: position with u in w, normal with v in w, colour, four bone words, four
// weights and the previous position; the static_assert holds it to the 96 bytes the input buffer
// strides by.
struct Vtx {  // the 96-byte arena vertex
  float pos_u[4], nrm_v[4], colour[4];
  uint32_t refs[4];
  float weights[4], prev[4];
};
static_assert(sizeof(Vtx) == 96);

// The expected outputs of one vertex, computed on the CPU and compared field by field with the
// probe's 28 floats.
struct Ref {
  V4 colour;  // unfloored rgb, alpha
  float uv[2], fog, q;
  V4 clip, prev;
  V3 N, P, screen;
};

// Reference for one case: it only reads the case's uniform block and the palette, both held by
// reference, so both must outlive it.
struct Cpu {
  const qvnskin::SkinUbo& k;
  const std::vector<float>& pal;  // vec4s

  // Only the low ten bits name the bone; values outside 732..958 and zero weights add nothing. The
  // reference counts vec4 rows from base, and the bone reads four consecutive rows: the first
  // three combine the coordinates, the fourth adds only to the position. E.g. ref 940 with base
  // 230 starts at row 438, float 1752.
  void Bone(int base, uint32_t word, float w, V3 p, V3 n, V3& P, V3& N) const {
    const uint32_t ref = word & 0x3FF;
    if (ref < 732 || ref > 958 || w == 0.0f) return;
    const float* r = &pal[size_t(base + int(ref) - 732) * 4];
    const V3 r0 = Xyz(r), r1 = Xyz(r + 4), r2 = Xyz(r + 8), r3 = Xyz(r + 12);
    P = Add(P, Mul(Add(Comb3(r0, r1, r2, p), r3), w));
    N = Add(N, Mul(Comb3(r0, r1, r2, n), w));
  }
  // Mode 4 passes position and normal through; mode 0 sums up to four bones with the vertex
  // weights, stopping at the first word whose low 16 bits are zero; mode 1 uses one bone at weight
  // 1; modes 2 and 3 take weights from the float bits of refs[2] and refs[3], mode 3 using the
  // second bone only when its low 16 bits are non-zero.
  void Skin(int mode, int base, const uint32_t* refs, const float* w0, V3 p, V3 n, V3& P, V3& N) const {
    if (mode == 4) {
      P = p;
      N = n;
      return;
    }
    P = N = {0, 0, 0};
    auto f = [](uint32_t b) {
      float v;
      std::memcpy(&v, &b, 4);
      return v;
    };
    if (mode == 0) {
      for (int j = 0; j < 4 && (refs[j] & 0xFFFF); ++j) Bone(base, refs[j], w0[j], p, n, P, N);
    } else if (mode == 1) {
      Bone(base, refs[0], 1.0f, p, n, P, N);
    } else {
      Bone(base, refs[0], f(refs[2]), p, n, P, N);
      if (mode == 2 || (refs[1] & 0xFFFF)) Bone(base, refs[1], f(refs[3]), p, n, P, N);
    }
  }
  // Row vector times matrix: P.x, P.y and P.z scale the first three rows and the fourth is added
  // whole, giving clip x, y, z and w.
  V4 Clip(const float* rows, V3 P) const {
    return Add(Add(Add(Mul(Row(rows), P[0]), Mul(Row(rows + 4), P[1])), Mul(Row(rows + 8), P[2])), Row(rows + 12));
  }
  // Normalising needs both the flag and a non-zero normal; a zero normal comes back as it is
  // instead of being divided by a zero length.
  V3 Normalised(V3 N) const {
    if ((k.m14[3] & qvnskin::kFlagNormalise) && (N[0] != 0 || N[1] != 0 || N[2] != 0)) {
      const float l = std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
      return {N[0] / l, N[1] / l, N[2] / l};
    }
    return N;
  }
  // Colour before flooring.
  V4 Colour(V3 P, V3 N, const float* c, float uv_in[2], int pass, float cap, float uv[2]) const {
    const int variant = k.m14[1];
    const V3 m3c[3] = {Xyz(k.m3), Xyz(k.m3 + 4), Xyz(k.m3 + 8)};
    const V3 m4c[4] = {Xyz(k.m4), Xyz(k.m4 + 4), Xyz(k.m4 + 8), Xyz(k.m4 + 12)};
    const V3 rgb = Xyz(c);
    const V3 d = Max0(Comb3(m3c[0], m3c[1], m3c[2], N));
    const V3 lit = Add(m4c[3], Mul(Comb3(m4c[0], m4c[1], m4c[2], d), Xyz(k.m5)));
    const V3 diffuse = Mul(lit, rgb);
    V3 out = Min(diffuse, 255.0f);
    float a = std::min(Mul(k.m5[3], c[3]), 128.0f);
    uv[0] = Add(uv_in[0], k.m9[0]);
    uv[1] = Add(uv_in[1], k.m9[1]);
    if (variant != 0) {
      const V3 V = Sub(Xyz(k.m7), P);
      const V3 Q = Sub({k.m3[3], k.m3[7], k.m3[11]}, P);
      const float qn = Dot(Q, N);
      // num / |V| is 2 (Q . N) N - V over V's length; the 1e-30 floor keeps a zero V from dividing
      // by zero.
      const V3 num = Sub(Mul(N, Mul(2.0f, qn)), V);
      const float len = std::sqrt(std::max(Dot(V, V), 1e-30f));
      const V3 R = {Sat(num[0] / len), Sat(num[1] / len), Sat(num[2] / len)};
      const V3 t = Comb3(m3c[0], m3c[1], m3c[2], R);
      V3 s = Max0(t);
      // Squaring steps + 1 times raises s to the power 2^(steps + 1): steps 3 gives s^16, and the
      // probe's 20 is clamped to 16.
      const int steps = std::clamp(k.m15[0], 0, 16);
      for (int i = 0; i <= steps; ++i) s = Mul(s, s);
      const V3 spec = Mul(Mul(Comb3(m4c[0], m4c[1], m4c[2], s), Xyz(k.m8)), k.m10[1]);
      // Pass 2 and above take colour and alpha from m13, and map the first two rows of m12 applied
      // to t from [-1, 1] into [0, 1], then scale by m6.y or m6.w and offset by m6.x or m6.z.
      if (pass >= 2) {
        out = Xyz(k.m13);
        a = k.m13[3];
        const V3 e = Comb3(Xyz(k.m12), Xyz(k.m12 + 4), Xyz(k.m12 + 8), t);
        uv[0] = Add(Mul(Mul(Add(e[0], 1.0f), 0.5f), k.m6[1]), k.m6[0]);
        uv[1] = Add(Mul(Mul(Add(e[1], 1.0f), 0.5f), k.m6[3]), k.m6[2]);
      } else if (pass == 1) {
        out = Min(Mul(spec, rgb), 255.0f);
        a = std::min(c[3], 128.0f);
      } else if (variant == 1) {
        out = Min(Add(Min(diffuse, cap), Mul(spec, rgb)), 255.0f);
      } else if (variant == 3) {
        out = Min(Add(Min(diffuse, 255.0f), Mul(spec, 128.0f)), 255.0f);
      }
    }
    return {out[0], out[1], out[2], a};
  }
  Ref Vertex(const Vtx& v, int pass, bool first) const {
    Ref o{};
    const int mode = k.m14[0], flags = k.m14[3];
    V3 P, N;
    // The current palette starts at m15[3]; the previous position below is skinned from m16[0]
    // instead.
    Skin(mode, k.m15[3], v.refs, v.weights, Xyz(v.pos_u), Xyz(v.nrm_v), P, N);
    N = Normalised(N);
    // Mirroring comes before the clip transform, so clip, colour and screen all see the reflected
    // height.
    if (flags & qvnskin::kFlagMirror) P[1] = Sub(k.m11[2], P[1]);
    o.P = P;
    o.N = N;
    o.clip = Clip(k.m0, P);
    // Any |w| under 1.1754944e-38, the smallest normal float, gives q = 0; the probe's tiny-w
    // headers put w at 1e-39 to reach this path.
    o.q = std::fabs(o.clip[3]) < 1.1754944e-38f ? 0.0f : 1.0f / o.clip[3];
    float cap = 255.0f;
    // Only the vertex flagged first takes its diffuse cap from the bits of m15[1]; every other
    // vertex is capped at 255. The probe passes first for vertex 0 of each case.
    if (first) std::memcpy(&cap, &k.m15[1], 4);
    float uv_in[2] = {v.pos_u[3], v.nrm_v[3]};
    o.colour = Colour(P, N, v.colour, uv_in, pass, cap, o.uv);
    // Unskinned draws derive fog from q: with FillHeader's m19 = (10, 200, 50, 300) and q = 0.2,
    // 50 + 60 = 110, clamped to [10, 200] and floored; other modes take m15[2].
    o.fog = mode == 4 ? std::floor(std::clamp(Add(k.m19[2], Mul(k.m19[3], o.q)), k.m19[0], k.m19[1]))
                      : float(k.m15[2]);
    if (flags & qvnskin::kFlagHistory) {
      V3 pp, pn;
      // The previous normal is not used, so a zero normal is passed.
      Skin(mode, k.m16[0], v.refs, v.weights, Xyz(v.prev), {0, 0, 0}, pp, pn);
      if (flags & qvnskin::kFlagPrevMirror) pp[1] = Sub(k.m18[2], pp[1]);
      o.prev = Clip(k.m17, pp);
    } else {
      o.prev = o.clip;
    }
    // Perspective divide, then m1 scales and m2 offsets; x and y are cut towards zero to 1/16,
    // e.g. 100.07 x 16 = 1601.12, truncated to 1601, gives 100.0625.
    V3 s = Add(Mul(Mul(V3{o.clip[0], o.clip[1], o.clip[2]}, o.q), Xyz(k.m1)), Xyz(k.m2));
    s[0] = std::trunc(s[0] * 16.0f) / 16.0f;
    s[1] = std::trunc(s[1] * 16.0f) / 16.0f;
    o.screen = s;
    return o;
  }
};

// ---- Fixture ----

struct Rng {
  // Fixed seed: every run builds the same headers, vertices and palette, so a failure repeats.
  uint32_t s = 12345;
  float operator()(float lo, float hi) {
    s = s * 1664525u + 1013904223u;
    // The state's top 24 bits over 2^24 give a fraction below 1, scaled onto [lo, hi].
    return lo + (hi - lo) * float(s >> 8) / float(1u << 24);
  }
};

template <typename T>
void Put(uint8_t* h, size_t at, T v) {
  std::memcpy(h + at, &v, sizeof v);
}

class SkinGpu : public testing::Test {
 protected:
  // Runs once for the suite: one offscreen device, configuration reset, the native renderer
  // switched on, and Init's stderr captured so its start-up line can be checked.
  static void SetUpTestSuite() {
    ASSERT_TRUE(qvntest::OpenOffscreen(vk, true));
    qvncfg::ResetForTest();
    qvncfg::Set("renderer.native", "1");
    qvnnative::ControlResetForTest();
    qvnskin::ResetForTest();
    testing::internal::CaptureStderr();
    const bool on = qvnnative::Init(vk.dev);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(on) << log;
    EXPECT_NE(log.find("[native] set-2 characters on; motion vectors on\n"), std::string::npos) << log;
  }
  static void TearDownTestSuite() {
    qvnnative::ControlResetForTest();
    qvnskin::ResetForTest();
    qvncfg::ResetForTest();
  }
  void SetUp() override {
    ASSERT_NE(vk.dev, nullptr);
    // The validation error count before the test; TearDown waits for the device to go idle and
    // then requires the count unchanged, so a validation message fails the test that caused it.
    errors_ = Vulkan::Context::validation_error_count();
  }
  void TearDown() override {
    vk.dev->wait_idle();
    EXPECT_EQ(Vulkan::Context::validation_error_count(), errors_) << "the validation layer reported errors";
  }

  static inline qvntest::Offscreen vk;
  uint32_t errors_ = 0;
};

// A header with the constants every probe case shares, for variant, mode and flags.
void FillHeader(uint8_t* h, Rng& r, int steps, bool normalise, bool mirror, bool tiny_w) {
  // Offset 32 holds the 4 x 4 object-to-clip matrix, filled with random values first.
  for (int i = 0; i < 16; ++i) Put(h, 32 + 4 * i, r(-1, 1));
  // w = 0.1 x + 0.2 y + 0.3 z + 5, or a tiny constant.
  const float w[4] = {0.1f, 0.2f, 0.3f, 5.0f};
  // Overwrites element 3 of each row, the w column; tiny_w leaves only the translation's 1e-39,
  // below the smallest normal float, which takes the q = 0 path in Cpu::Vertex.
  for (int i = 0; i < 4; ++i) Put(h, 32 + 16 * i + 12, tiny_w ? (i == 3 ? 1e-39f : 0.0f) : w[i]);
  // Offsets 96 and 112 hold the screen scale and offset applied after the divide.
  const float m1[4] = {256, -224, 100000, 0}, m2[4] = {2048, 2048, 5e6f, 0};
  for (int i = 0; i < 4; ++i) {
    Put(h, 96 + 4 * i, m1[i]);
    Put(h, 112 + 4 * i, m2[i]);
  }
  // Twelve floats from 128, the light-direction rows; their w elements, read as the point Q in the
  // reflection term, get the wider range.
  for (int i = 0; i < 12; ++i) Put(h, 128 + 4 * i, (i % 4 == 3) ? r(-3, 3) : r(-1, 1));
  for (int i = 0; i < 12; ++i) Put(h, 192 + 4 * i, r(0, 1));
  for (int i = 0; i < 4; ++i) Put(h, 240 + 4 * i, r(0, 0.3f));
  const float m5[4] = {1.1f, 0.9f, 1.0f, 1.0f};
  for (int i = 0; i < 4; ++i) Put(h, 256 + 4 * i, m5[i]);
  for (int i = 16; i < 112; i += 4) Put(h, 256 + i, r(-4, 4));  // m6 to m11
  Put(h, 256 + 5 * 16 + 4, 0.8f);                                 // m10.y
  // The step count, one of 0, 1, 3 or 20; 20 exercises the clamp to 16.
  Put(h, 336, uint32_t(steps));
  Put(h, 344, uint16_t(normalise));
  Put(h, 360, 1.5f);
  for (int i = 0; i < 12; ++i) Put(h, 368 + 4 * i, r(-1, 1));
  // m13's integers: the colour and alpha that pass 2 and above draw.
  const int32_t m13[4] = {100, 50, 25, 64};
  for (int i = 0; i < 4; ++i) Put(h, 432 + 4 * i, m13[i]);
  Put(h, 500, 100.0f);
  // Word 504 is the mirror flag, the same word the shadow test sets for mirrored draws.
  Put(h, 504, uint32_t(mirror));
  // Fog clamp bounds, then the base and the q factor of the unskinned fog.
  const float m19[4] = {10, 200, 50, 300};
  for (int i = 0; i < 4; ++i) Put(h, 512 + 4 * i, m19[i]);
}

// Vertices: ordinary ones, and the edges: a reference below and one above the palette, zero
// weights, and a bone and position whose product saturates.
std::vector<Vtx> ProbeVertices(Rng& r, int mode) {
  std::vector<Vtx> vs(16);
  for (size_t i = 0; i < vs.size(); ++i) {
    Vtx& v = vs[i];
    for (int c = 0; c < 3; ++c) {
      v.pos_u[c] = r(-2, 2);
      v.nrm_v[c] = r(-1, 1);
      v.prev[c] = v.pos_u[c] + r(-0.2f, 0.2f);
    }
    v.pos_u[3] = r(0, 1);
    v.nrm_v[3] = r(0, 1);
    v.prev[3] = v.pos_u[3];
    for (int c = 0; c < 4; ++c) v.colour[c] = r(0, 255);
    const uint32_t a = 732 + uint32_t(r(0, 200)), b = 732 + uint32_t(r(0, 200));
    float wa = r(0.2f, 0.8f), wb = 1.0f - wa;
    v.weights[0] = wa;
    v.weights[1] = wb;
    v.refs[0] = a | 0x4000;  // bits above the reference's ten are not part of it
    v.refs[1] = b;
    // Modes 2 and 3 read the weights from the float bits of refs[2] and refs[3]; the others use
    // the weights array.
    if (mode == 2 || mode == 3) {
      std::memcpy(&v.refs[2], &wa, 4);
      std::memcpy(&v.refs[3], &wb, 4);
    }
  }
  // 731 is just below the palette and 959 just above, so Bone skips them; vertex 3 zeroes both
  // forms of weight.
  vs[1].refs[0] = 731;
  vs[2].refs[1] = 959;
  vs[3].weights[0] = vs[3].weights[1] = 0.0f;
  std::memset(&vs[3].refs[2], 0, 8);
  vs[4].refs[0] = 940;  // row 0 x = 1e30 in the palette
  // x = 1e10 meets the palette's 1e30, a product of 1e40 that the saturating arithmetic must
  // clamp.
  vs[4].pos_u[0] = 1e10f;
  // In mode 2 the second bone is still read, but ref 0 is below 732 and adds nothing.
  vs[5].refs[1] = 0;  // the list ends after one bone (modes 0 and 3)
  return vs;
}

void ExpectClose(float got, float want, const char* what, int i) {
  // A relative tolerance of one part in a million, never below 1e-6; exact equality also passes,
  // which covers infinities whose difference is not a number.
  const float tol = 1e-6f * std::max(1.0f, std::fabs(want));
  EXPECT_TRUE(std::fabs(got - want) <= tol || got == want) << what << " of vertex " << i << ": " << got << " vs "
                                                          << want;
}

TEST_F(SkinGpu, VertexProgramMatchesTheProcessor) {
  Vulkan::Device& dev = *vk.dev;
  Vulkan::ResourceLayout cl;
  // Four bytes of push constant carry the pass; storage bindings 2 to 5 are the uniform block, the
  // palette, the input vertices and the outputs.
  cl.push_constant_size = 4;
  cl.sets[0].storage_buffer_mask = 4 | 8 | 16 | 32;
  Vulkan::Program* probe = dev.request_program(kSpv_skin_probe_comp, kSpv_skin_probe_comp_size, &cl);
  ASSERT_NE(probe, nullptr);

  // Palettes 1 (current) and 2 (previous): random matrices; bone 940 has row 0 x = 1e30.
  Rng r;
  // Three palette slots of 230 vec4 rows; row 940 - 732 = 208 of slots 1 and 2 gets x = 1e30, so
  // both the current and the previous skinning meet it.
  std::vector<float> pal(3 * 230 * 4);
  for (float& f : pal) f = r(-1, 1);
  for (int slot = 1; slot <= 2; ++slot) pal[size_t(slot * 230 + 940 - 732) * 4] = 1e30f;
  Vulkan::BufferCreateInfo pi;
  pi.domain = Vulkan::BufferDomain::Host;
  pi.size = pal.size() * 4;
  pi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle palbuf = dev.create_buffer(pi, pal.data());
  qvnskin::SetPaletteSeqForTest(2);

  struct Case {
    int mode, variant, pass;
    qvnskin::SkinUbo ubo;
    std::vector<Vtx> verts;
  };
  std::vector<Case> cases;
  // Sixty cases, five modes by four variants by three passes; n walks the step counts and, by its
  // residues, normalising (even n), mirroring (every third), tiny w (n = 5, 22, 39 and 56),
  // history (off when n % 4 == 3) and the previous mirror (n % 5 < 2).
  const int steps[] = {0, 1, 3, 20};
  int n = 0;
  for (int mode = 0; mode <= 4; ++mode) {
    for (int variant = 0; variant <= 3; ++variant) {
      for (int pass = 0; pass <= 2; ++pass, ++n) {
        qvnskin::Draw d;
        FillHeader(d.header, r, steps[n % 4], n % 2 == 0, n % 3 == 0, n % 17 == 5);
        d.mode = uint32_t(mode);
        d.variant = uint32_t(variant);
        d.palette_id = 1;
        d.has_history = n % 4 != 3;
        d.prev_palette_id = 2;
        d.prev_mirror_flag = n % 5 < 2;
        const float pm = -0.75f;
        std::memcpy(&d.prev_mirror, &pm, 4);
        for (float& f : d.prev_matrix) f = r(-1, 1);
        d.prev_matrix[15] = 6.0f;
        Case c{mode, variant, pass, {}, ProbeVertices(r, mode)};
        // The draw becomes the uniform block; the CPU reference reads this same block, so both
        // sides start from identical constants.
        qvnskin::BuildUbo(d, &c.ubo);
        cases.push_back(std::move(c));
      }
    }
  }

  // Each vertex writes seven vec4s, 28 floats, so one case takes 16 x 112 bytes of the output
  // buffer.
  const size_t nv = 16, out_bytes = nv * 7 * 16;
  Vulkan::BufferCreateInfo oi;
  oi.domain = Vulkan::BufferDomain::CachedHost;
  oi.size = out_bytes * cases.size();
  oi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle outs = dev.create_buffer(oi);
  std::vector<Vtx> all;
  for (const Case& c : cases) all.insert(all.end(), c.verts.begin(), c.verts.end());
  Vulkan::BufferCreateInfo ii;
  ii.domain = Vulkan::BufferDomain::Host;
  ii.size = all.size() * sizeof(Vtx);
  ii.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle ins = dev.create_buffer(ii, all.data());
  ASSERT_TRUE(palbuf && outs && ins);

  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  cmd->set_program(probe);
  cmd->set_storage_buffer(0, 3, *palbuf);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each dispatch gets its own copy of the block from allocate_storage_data, and ranges of the
    // vertex and output buffers at this case's offset.
    std::memcpy(cmd->allocate_storage_data(0, 2, sizeof(qvnskin::SkinUbo)), &cases[i].ubo, sizeof(qvnskin::SkinUbo));
    cmd->set_storage_buffer(0, 4, *ins, i * nv * sizeof(Vtx), nv * sizeof(Vtx));
    cmd->set_storage_buffer(0, 5, *outs, i * out_bytes, out_bytes);
    const int32_t pass = cases[i].pass;
    cmd->push_constants(&pass, 0, 4);
    cmd->dispatch(uint32_t(nv), 1, 1);
  }
  // Makes the compute writes visible to host reads before the buffer is mapped.
  cmd->barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
               VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
  Vulkan::Fence fence;
  dev.submit(cmd, &fence);
  fence->wait();
  const auto* got = static_cast<const float*>(dev.map_host_buffer(*outs, Vulkan::MEMORY_ACCESS_READ_BIT));
  ASSERT_NE(got, nullptr);

  int saturated = 0, tiny = 0, exact_colours = 0;
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " variant " << c.variant << " pass " << c.pass);
    const Cpu cpu{c.ubo, pal};
    for (size_t i = 0; i < nv; ++i) {
      const Ref want = cpu.Vertex(c.verts[i], c.pass, i == 0);
      // Per vertex: colour at 0 to 3, u, v, fog and 1/w at 4 to 7, clip 8 to 11, previous clip 12
      // to 15, normal 16 to 18, position 20 to 22, screen 24 to 26.
      const float* g = got + (ci * nv + i) * 28;
      for (int ch = 0; ch < 4; ++ch) {
        const float w = want.colour[ch];
        const float frac = w - std::floor(w);
        // The probe stores the floored colour; a value within 1e-3 of a whole number, such as
        // 127.9995, could floor either way after a tiny difference, so it is skipped.
        if (frac < 1e-3f || frac > 1 - 1e-3f) continue;  // too near a whole number to tell
        EXPECT_EQ(g[ch], std::floor(w)) << "colour channel " << ch << " of vertex " << i;
        ++exact_colours;
      }
      ExpectClose(g[4], want.uv[0], "u", int(i));
      ExpectClose(g[5], want.uv[1], "v", int(i));
      EXPECT_EQ(g[6], want.fog) << "fog of vertex " << i;
      ExpectClose(g[7], want.q, "1/w", int(i));
      for (int k = 0; k < 4; ++k) {
        ExpectClose(g[8 + k], want.clip[k], "clip", int(i));
        ExpectClose(g[12 + k], want.prev[k], "previous clip", int(i));
      }
      for (int k = 0; k < 3; ++k) {
        ExpectClose(g[16 + k], want.N[k], "normal", int(i));
        ExpectClose(g[20 + k], want.P[k], "position", int(i));
        // The 1/16 snap may fall either side of a boundary the rounding sits on.
        EXPECT_NEAR(g[24 + k], want.screen[k], k < 2 ? 0.0625f + 1e-3f : 1e-6f * std::max(1.0f, std::fabs(want.screen[k])))
            << "screen of vertex " << i;
      }
      // Counts vertices whose x saturated and those that took the q = 0 path; the checks below
      // fail if the cases never reached either edge.
      saturated += want.P[0] == kMaxF || want.P[0] == -kMaxF;
      tiny += want.q == 0.0f;
    }
  }
  EXPECT_GT(saturated, 0) << "no case saturated";
  EXPECT_GT(tiny, 0) << "no case had a tiny w";
  // Out of 60 x 16 x 4 = 3840 channels, more than 1000 must have been clear of a whole number.
  EXPECT_GT(exact_colours, 1000);
}

// ---- Rendered draws ----

struct Pixels {
  uint32_t w = 0;
  std::vector<uint32_t> c;
  // Words hold red in the low byte; returns (r, g, b, a).
  std::array<int, 4> At(int x, int y) const {
    const uint32_t v = c[size_t(y) * w + x];
    return {int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)};
  }
};

// A sub-type 6 quad over GS pixels [0, 16) x [0, 16) of a 64 x 32 frame (identity matrix,
// screen scale 1): light 0 along +z, colour (1, 0.5, 0.25), ambient 0.1, vertex colour 128.
// normals: one per vertex (x, y, z).
std::vector<uint8_t> LitQuad(uint32_t loop, const float normals[4][3], uint32_t key) {
  std::vector<uint8_t> p = qvnpeer::SkinPayload(loop, 4, qvnpeer::kTriStrip, 1, key);
  uint8_t* h = p.data();
  // Screen scale 1 on x, y and z at offset 96, with its w zeroed.
  std::memset(h + 96, 0, 16);
  Put(h, 96, 1.0f);
  Put(h, 100, 1.0f);
  Put(h, 104, 1.0f);
  Put(h, 128 + 32, 1.0f);  // light 0 is column 0 of the rows: (m3[0].x, m3[1].x, m3[2].x) = (0, 0, 1)
  const float col[3] = {1.0f, 0.5f, 0.25f};
  for (int i = 0; i < 3; ++i) {
    Put(h, 192 + 4 * i, col[i]);
    Put(h, 240 + 4 * i, 0.1f);
  }
  for (int i = 0; i < 4; ++i) Put(h, 256 + 4 * i, 1.0f);  // m5
  const float m19[4] = {0, 255, 255, 0};
  for (int i = 0; i < 4; ++i) Put(h, 512 + 4 * i, m19[i]);
  // Vertices start at byte 528, 80 bytes apart, position at 0 and normal at 16; the strip's
  // corners are (0, 0), (16, 0), (0, 16), (16, 16) at depth 1000.
  for (int i = 0; i < 4; ++i) {
    uint8_t* v = h + 528 + 80 * i;
    Put(v, 0, float(i % 2) * 16.0f);
    Put(v, 4, float(i / 2) * 16.0f);
    Put(v, 8, 1000.0f);
    for (int k = 0; k < 3; ++k) Put(v, 16 + 4 * k, normals[i][k]);
  }
  return p;
}

qvnnative::Stored Filed(std::shared_ptr<const qvnskin::Draw> d) {
  qvnnative::Stored s;
  s.draw = std::move(d);
  s.batch.viewport_scale[0] = s.batch.viewport_scale[1] = 1.0f;
  s.reg[qvnnative::kRegPrim] = qvnpeer::kTriStrip;
  s.reg[qvnnative::kRegFrame] = uint64_t{1} << 16;                          // 64 wide, CT32
  s.reg[qvnnative::kRegZbuf] = 0x100;                                       // Z32
  // Scissor bounds are inclusive: 63 and 31 give 64 x 32.
  s.reg[qvnnative::kRegScissor] = uint64_t{63} << 16 | uint64_t{31} << 48;  // 64 x 32
  s.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{2} << 17;       // GEQUAL
  return s;
}

// Records the draws into one command buffer and submits it; an invalid target yields empty Pixels,
// which callers check before reading.
Pixels Render(Vulkan::Device& dev, const std::vector<const qvnnative::Stored*>& list, int scale) {
  Pixels p;
  const qvnnative::Region r = qvnnative::MakeRegion(*list.front());
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, list, r, scale);
  dev.submit(cmd);
  if (!t) return p;
  p.w = t.width;
  p.c = qvntest::Readback32(dev, *t.colour);
  return p;
}

std::shared_ptr<const qvnskin::Draw> Lit(const float normals[4][3], uint32_t key) {
  const auto p = LitQuad(0x1458, normals, key);
  return qvnskin::Message(kBatchLit, 4, p.data(), uint32_t(p.size()));
}

TEST_F(SkinGpu, LitQuadAtScalesOneAndTwo) {
  const float flat[4][3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  for (const char* lighting : {"ps2", "perpixel"}) {
    qvncfg::Set("renderer.lighting", lighting);
    auto d = Lit(flat, 1);
    ASSERT_NE(d, nullptr);
    const qvnnative::Stored s = Filed(d);
    for (int scale : {1, 2}) {
      const Pixels px = Render(*vk.dev, {&s}, scale);
      ASSERT_EQ(px.c.size(), size_t(64 * scale) * 32 * scale);
      // (ambient 0.1 + colour x N . L of 1) x 128: red 1.1 x 128 = 140.8, green 0.6 x 128 = 76.8,
      // blue 0.35 x 128 = 44.8, floored to 140, 76, 44 in both lighting modes.
      EXPECT_EQ(px.At(8 * scale, 8 * scale), (std::array<int, 4>{140, 76, 44, 255})) << lighting << " scale " << scale;
      EXPECT_EQ(px.At(20 * scale, 8 * scale), (std::array<int, 4>{0, 0, 0, 0})) << "outside the quad";
    }
  }
  // Restores ps2 so later tests start from it.
  qvncfg::Set("renderer.lighting", "ps2");
}

TEST_F(SkinGpu, PerPixelLightingFollowsTheInterpolatedNormal) {
  // Light 0 along +z and normals of different lengths along z: per pixel the diffuse term is
  // the interpolated normal's z; per vertex it is the floored vertex colours interpolated.
  const float bent[4][3] = {{0, 0, 1.0f}, {0, 0, 0.3f}, {0, 0, 0.6f}, {0, 0, 0.85f}};
  qvncfg::Set("renderer.lighting", "perpixel");
  // The setting changes around each Lit call and both draws are rendered with ps2 in force, so the
  // lighting choice must already be fixed when the draw is made.
  auto pp = Lit(bent, 2);
  qvncfg::Set("renderer.lighting", "ps2");
  auto pv = Lit(bent, 3);
  const qvnnative::Stored a = Filed(pp), b = Filed(pv);
  const Pixels per_pixel = Render(*vk.dev, {&a}, 1), per_vertex = Render(*vk.dev, {&b}, 1);
  ASSERT_FALSE(per_pixel.c.empty());
  ASSERT_FALSE(per_vertex.c.empty());
  // The reference: z interpolated over the strip's triangles (0 1 2) and (1 2 3), at GS
  // pixel positions (pixel centres map onto whole GS coordinates).
  auto nz = [&](float x, float y) {
    if (x + y <= 16)
      return bent[0][2] + (bent[1][2] - bent[0][2]) * x / 16 + (bent[2][2] - bent[0][2]) * y / 16;
    return bent[3][2] + (bent[2][2] - bent[3][2]) * (16 - x) / 16 + (bent[1][2] - bent[3][2]) * (16 - y) / 16;
  };
  const float col[3] = {1.0f, 0.5f, 0.25f};
  int checked = 0, differ = 0;
  for (int y = 1; y < 16 && checked < 3; y += 2) {
    for (int x = 1; x < 16 && checked < 3; x += 3) {
      std::array<int, 4> want{0, 0, 0, 255};
      bool clear = true;
      for (int c = 0; c < 3; ++c) {
        const float v = (0.1f + col[c] * nz(float(x), float(y))) * 128.0f;
        const float f = v - std::floor(v);
        // Channels within 0.05 of a whole number are skipped: at (1, 1) red is (0.1 + 0.93125) x
        // 128 = 132.0 exactly, so that pixel is not checked.
        clear = clear && f > 0.05f && f < 0.95f;
        want[c] = int(std::floor(v));
      }
      // x + y == 16 lies on the edge the two triangles share.
      if (!clear || x + y == 16) continue;
      EXPECT_EQ(per_pixel.At(x, y), want) << "pixel " << x << "," << y;
      differ += per_vertex.At(x, y) != want;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3);
  // At least one of the three checked pixels must differ per vertex, or the test could not tell
  // the two modes apart.
  EXPECT_GT(differ, 0) << "per-vertex lighting gave the per-pixel colours too";
}


// The skinned program is specialised for the draw's lighting (and its pixel rules); the
// general program, which reads them from the blocks, draws the same bytes.
TEST_F(SkinGpu, LightingVariantsDrawWhatTheGeneralProgramDraws) {
  const float bent[4][3] = {{0, 0, 1.0f}, {0, 0, 0.3f}, {0, 0, 0.6f}, {0, 0, 0.85f}};
  uint32_t key = 40;
  for (const char* lighting : {"perpixel", "ps2"}) {
    qvncfg::Set("renderer.lighting", lighting);
    const qvnnative::Stored s = Filed(Lit(bent, key++));
    for (int scale : {1, 2}) {
      const Pixels special = Render(*vk.dev, {&s}, scale);
      // Off only for this render and back on straight after, so the next scale's special render
      // uses the variants again.
      qvnnative::SetPixelVariantsForTest(false);
      const Pixels general = Render(*vk.dev, {&s}, scale);
      qvnnative::SetPixelVariantsForTest(true);
      ASSERT_EQ(special.c.size(), size_t(64 * scale) * 32 * scale);
      EXPECT_EQ(special.c, general.c) << lighting << " scale " << scale;
    }
  }
  qvncfg::Set("renderer.lighting", "ps2");
}

// ---- Shadows ----

// A top-down orthographic camera: world x to screen x, world z to screen y, height y to
// depth; x in [-6.4, 6.4] and z in [-3.2, 3.2] fill the 64 x 32 frame.
const float kCamScale[4] = {50, 50, 1e6f, 0}, kCamOffset[4] = {32, 16, 4e6f, 0};
// Row-vector matrix: clip x = 0.1 x, clip y = 0.1 z, clip z = 0.1 height, w = 1. With the scale
// and offset, screen x = 5 x + 32, y = 5 z + 16 and depth 1e5 height + 4e6; x = 6.4 reaches 64.
const float kCam[16] = {0.1f, 0, 0, 0, 0, 0, 0.1f, 0, 0, 0.1f, 0, 0, 0, 0, 0, 1};

std::shared_ptr<const qvnnative::Camera> TopDown() {
  auto c = std::make_shared<qvnnative::Camera>();
  std::memcpy(c->matrix, kCam, sizeof kCam);
  std::memcpy(c->viewport_scale, kCamScale, 16);
  std::memcpy(c->viewport_offset, kCamOffset, 16);
  // EXPECT instead of ASSERT, since this helper returns a value.
  EXPECT_TRUE(qvnnative::Invert4(c->matrix, c->inverse));
  c->has_inverse = true;
  return c;
}

void FrameRegs(qvnnative::Stored& s) {
  s.reg[qvnnative::kRegFrame] = uint64_t{1} << 16;                          // 64 wide
  s.reg[qvnnative::kRegZbuf] = 0x100 | uint64_t{1} << 24;                   // Z24
  s.reg[qvnnative::kRegScissor] = uint64_t{63} << 16 | uint64_t{31} << 48;  // 64 x 32
  s.reg[qvnnative::kRegTest] = uint64_t{1} << 16 | uint64_t{2} << 17;
}

// The floor: a strip at height 0 over x in [-6, 6], z in [-3, 3], colour (200, 100, 50).
qvnnative::Stored Floor(const std::shared_ptr<const qvnnative::Camera>& cam) {
  qvnnative::Stored s;
  std::memcpy(s.batch.matrix, kCam, sizeof kCam);
  std::memcpy(s.batch.viewport_scale, kCamScale, 16);
  std::memcpy(s.batch.viewport_offset, kCamOffset, 16);
  for (float& c : s.batch.colour_scale) c = 1.0f;
  const float xs[4] = {-6, 6, -6, 6}, zs[4] = {-3, -3, 3, 3};
  for (int i = 0; i < 4; ++i) {
    GpuNativeVertex v{};
    v.pos[0] = xs[i];
    v.pos[2] = zs[i];
    v.colour[0] = 200;
    v.colour[1] = 100;
    v.colour[2] = 50;
    v.colour[3] = 128;
    s.verts.push_back(v);
  }
  s.reg[qvnnative::kRegPrim] = qvnpeer::kTriStrip;
  FrameRegs(s);
  s.cam = cam;
  return s;
}

// A lit character standing at (ox, 0, oz) lifted by oy, its light 0 pointing up, made of
// flat rectangles {x0, x1, height, z0, z1} in its own space (one strip of four vertices each).
std::shared_ptr<const qvnskin::Draw> Character(float ox, float oy, float oz, const std::vector<std::array<float, 5>>& rects,
                                               uint32_t key) {
  const uint32_t n = uint32_t(rects.size() * 4);
  std::vector<uint8_t> p = qvnpeer::SkinPayload(0x1458, n, qvnpeer::kTriStrip, 1, key);
  uint8_t* h = p.data();
  const float t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, ox, oy, oz, 1};
  float m[16];
  // Translation first, then the camera, for row vectors: a model point p goes to (p + origin) x
  // kCam.
  qvnnative::Mul4(t, kCam, m);
  std::memcpy(h + 32, m, sizeof m);
  std::memcpy(h + 96, kCamScale, 16);
  std::memcpy(h + 112, kCamOffset, 16);
  Put(h, 128 + 16, 1.0f);  // light 0 along +y: (m3[0].x, m3[1].x, m3[2].x) = (0, 1, 0)
  for (int c = 0; c < 3; ++c) Put(h, 192 + 4 * c, 1.0f);
  for (int c = 0; c < 4; ++c) Put(h, 256 + 4 * c, 1.0f);
  uint32_t adc = 0;
  for (size_t r = 0; r < rects.size(); ++r) {
    const auto& q = rects[r];
    const float xs[4] = {q[0], q[1], q[0], q[1]}, zs[4] = {q[3], q[3], q[4], q[4]};
    for (int i = 0; i < 4; ++i) {
      // Rectangle r's vertices are 4 r to 4 r + 3, 80 bytes each from offset 528, in strip order
      // (x0, z0), (x1, z0), (x0, z1), (x1, z1).
      uint8_t* v = h + 528 + 80 * (4 * r + i);
      Put(v, 0, xs[i]);
      Put(v, 4, q[2]);
      Put(v, 8, zs[i]);
      Put(v, 20, 1.0f);  // normal +y
    }
    // Bits 4 r and 4 r + 1 mark the first two vertices of each later rectangle, whose strip
    // triangles would otherwise reach back into the one before; the word follows the last vertex.
    if (r) adc |= 3u << (4 * r);  // no triangles joining two rectangles
  }
  Put(h, 528 + 80 * n, adc);
  return qvnskin::Message(kBatchLit, n, p.data(), uint32_t(p.size()));
}

struct ShadowScene {
  std::vector<qvnnative::Stored> batches;
};

// Renders the scene, composites it over a GS picture of the same colours (the GS depth
// nearer than the native one at gs_pixel, so the composite shows the GS there), runs the
// shadow pass at strength and reads the composite back.
Pixels Shadowed(Vulkan::Device& dev, const std::vector<qvnnative::Stored>& batches, int strength, int gs_x, int gs_y) {
  std::vector<const qvnnative::Stored*> list;
  for (const auto& s : batches) list.push_back(&s);
  const qvnnative::Region r = qvnnative::MakeRegion(batches.front());
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  qvnnative::GpuTarget native = qvnnative::RenderGpu(*cmd, list, r, 1);
  dev.submit(cmd);
  Pixels p;
  if (!native) return p;
  std::vector<uint32_t> gs = qvntest::Readback32(dev, *native.colour);
  const size_t plane = gs.size();
  // The native colours become the GS picture, with alpha 128 in the top byte.
  for (uint32_t& c : gs) c = (c & 0xFFFFFF) | 0x80000000u;
  // Three planes of 64 x 32 words: colour, then depth, then a third left zero; the one depth of
  // 0xFFFFFF marks where the GS is nearer.
  gs.resize(3 * plane, 0);
  gs[plane + size_t(gs_y) * 64 + gs_x] = 0xFFFFFF;
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::Host;
  bi.size = gs.size() * 4;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  Vulkan::BufferHandle words = dev.create_buffer(bi, gs.data());
  Vulkan::ImageHandle colour, depth;
  if (!words || !qvnnative::CreateCompositeImages(dev, 64, 32, &colour, &depth)) return p;
  cmd = dev.request_command_buffer();
  // Readback left the native colour as a copy source; it moves to shader-read for the composite.
  cmd->image_barrier(*native.colour, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COPY_BIT, 0, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  qvnnative::CompPush push;
  push.width = 64;
  push.height = 32;
  push.depth_factor = 1.0f / r.depth_scale;
  qvnnative::RecordComposite(*cmd, qvnnative::CompositeProgram(), *native.colour, *native.depth, *native.colour,
                             *native.depth, *words, push, *colour, *depth);
  // Recorded after the composite in the same command buffer; strength 50 halves the colour and 100
  // turns it black.
  qvnnative::ShadowPass(*cmd, list, r, *native.depth, *colour, *depth, strength);
  dev.submit(cmd);
  p.w = 64;
  p.c = qvntest::Readback32(dev, *colour);
  return p;
}

TEST_F(SkinGpu, ShadowsOnTheFloor) {
  qvncfg::Set("renderer.shadow_angle", "45");
  qvncfg::Set("renderer.shadow_azimuth", "0");
  ASSERT_TRUE(qvnnative::ShadowReady());
  const auto cam = TopDown();
  std::vector<qvnnative::Stored> b;
  b.push_back(Floor(cam));
  // A 2 x 2 plate at height 2 over the origin; the sun at 45 degrees towards +x throws its
  // shadow 2 units towards -x: x in [-3, -1] on the floor.
  qvnnative::Stored plate = Filed(Character(0, 2, 0, {{-1, 1, 0, -1, 1}}, 1));
  plate.cam = cam;
  FrameRegs(plate);
  b.push_back(std::move(plate));
  // A box character standing at x 3: its top at height 2 over x in [3, 3.8] shades its own
  // lower step (height 1, x in [2.2, 3.8]) at x in [2.2, 2.8], inside its cylinder.
  qvnnative::Stored box = Filed(Character(3, 0, 0, {{0, 0.8f, 2, -0.4f, 0.4f}, {-0.8f, 0.8f, 1, -0.4f, 0.4f}}, 2));
  box.cam = cam;
  FrameRegs(box);
  b.push_back(std::move(box));

  // Screen x = 32 + 5 x, y = 16 + 5 z.
  testing::internal::CaptureStderr();
  const Pixels half = Shadowed(*vk.dev, b, 50, 22, 18);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(half.c.empty());
  // Angle 45 and azimuth 0 give (sin 45, cos 45, 0); the centre is midway between (0, 2, 0) and
  // (3, 0, 0), and 4.80 fits half their distance, 1.80, plus 3.
  EXPECT_NE(log.find("[native] shadows: light (0.71 0.71 0.00), 2 characters, centre (1.50 1.00 0.00) radius 4.80"),
            std::string::npos)
      << log;
  // x -2 is 32 - 10 = 22 and z 0 is row 16; strength 50 halves (200, 100, 50) and keeps alpha 128.
  EXPECT_EQ(half.At(22, 16), (std::array<int, 4>{100, 50, 25, 128})) << "x -2: in the plate's shadow";
  EXPECT_EQ(half.At(12, 16), (std::array<int, 4>{200, 100, 50, 128})) << "x -4: past the filter's reach";
  EXPECT_EQ(half.At(22, 26), (std::array<int, 4>{200, 100, 50, 128})) << "z 2: beside the shadow";
  EXPECT_EQ(half.At(22, 18), (std::array<int, 4>{200, 100, 50, 128})) << "the composite shows the GS there";
  // x 2.4 and 2.6 on the box's lower step are pixels 44 and 45, both under its top and inside its
  // cylinder.
  const auto box_step = half.At(44, 16);
  EXPECT_NE(box_step[0], 0);
  EXPECT_EQ(box_step, half.At(45, 16)) << "the box's own step is not darkened";

  const Pixels full = Shadowed(*vk.dev, b, 100, 22, 18);
  EXPECT_EQ(full.At(22, 16), (std::array<int, 4>{0, 0, 0, 128})) << "strength 100: black, alpha kept";
  // Without the cylinder the box does shade its own step.
  qvncfg::Set("debug.shadow_char_radius", "1");
  const Pixels thin = Shadowed(*vk.dev, b, 50, 22, 18);
  EXPECT_EQ(thin.At(44, 16)[0], box_step[0] / 2) << "the step, with a cylinder of 0.01";
  // An empty value clears the debug override for later tests.
  qvncfg::Set("debug.shadow_char_radius", "");
}

// With a character far away the map's texels (about 0.2 units, 1.4 floor pixels along x at
// a 45 degree sun) are larger than the composite's pixels: across the straight edges of a
// long plate's shadow (x -3 to -1, screen x 17 to 27) the darkening steps through the
// filter's row sums, 1, 3, 6 and 8 of 9, and nothing else.
TEST_F(SkinGpu, APenumbraTakesTheFiltersWeights) {
  qvncfg::Set("renderer.shadow_angle", "45");
  qvncfg::Set("renderer.shadow_azimuth", "0");
  ASSERT_TRUE(qvnnative::ShadowReady());
  const auto cam = TopDown();
  std::vector<qvnnative::Stored> b;
  b.push_back(Floor(cam));
  // The second plate, at x 400, stretches the sphere so the map's texels grow to the size given
  // above.
  for (auto [x, key] : {std::pair{0.0f, 1u}, std::pair{400.0f, 2u}}) {
    qvnnative::Stored c = Filed(Character(x, 2, 0, {{-1, 1, 0, -3, 3}}, key));
    c.cam = cam;
    FrameRegs(c);
    b.push_back(std::move(c));
  }
  testing::internal::CaptureStderr();
  // GS pixel (0, 0) is where the GS is nearer, away from the row checked.
  const Pixels full = Shadowed(*vk.dev, b, 100, 0, 0);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(full.c.empty());
  std::set<int> levels;
  for (int x = 6; x < 27; ++x) {  // the floor left of the plate
    const int r = full.At(x, 16)[0];
    bool allowed = false;
    // Allowed reds are round(200 x (9 - k) / 9) for k in 0, 1, 3, 6, 8, 9: 200, 178, 133, 67, 22
    // and 0, give or take 1.
    for (int k : {0, 1, 3, 6, 8, 9}) allowed = allowed || std::abs(r - int(std::lround(200.0 * (9 - k) / 9.0))) <= 1;
    EXPECT_TRUE(allowed) << "x " << x << ": " << r;
    if (r != 0 && r != 200) levels.insert(r);
  }
  EXPECT_GE(levels.size(), 3u) << "the penumbra spans several pixels";
}

// ---- Motion ----

float Half(uint16_t h) {
  // Exponent field 0 is subnormal, m x 2^-24; otherwise (1024 + m) x 2^(e - 25). E.g. 0x4200: e
  // 16, m 512, 1536 x 2^-9 = 3.
  const int e = (h >> 10) & 31, m = h & 1023;
  const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

uint16_t ToHalf(float f) {
  if (f == 0.0f) return 0;
  int e;
  const float m = std::frexp(std::fabs(f), &e);  // f = m * 2^e, m in [0.5, 1)
  // Half exponent field e + 14, since f = 2 m x 2^(e - 1); the mantissa is truncated. 3 = 0.75 x
  // 2^2 gives field 16 and 1536 & 1023 = 512, so 0x4200.
  const uint16_t bits = uint16_t(((e + 14) << 10) | (int(m * 2048.0f) & 1023));
  return f < 0 ? uint16_t(bits | 0x8000) : bits;
}

// The motion (x, y) at target pixel (x, y) of an RG16F read-back.
std::array<float, 2> MotionAt(const std::vector<uint8_t>& rg, uint32_t w, int x, int y) {
  uint16_t h[2];
  std::memcpy(h, &rg[(size_t(y) * w + x) * 4], 4);
  return {Half(h[0]), Half(h[1])};
}

TEST_F(SkinGpu, ACharacterMovedEightPixelsMovesSixteenAtScaleTwo) {
  const float flat[4][3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  // Builds the same quad with the frame number at byte 16 and the object matrix's x translation at
  // element 12.
  auto at = [&](uint32_t frame, float x) {
    auto p = LitQuad(0x1458, flat, 77);
    Put(p.data(), 16, frame);
    Put(p.data(), 32 + 48, x);  // the object matrix's translation x
    return qvnskin::Message(kBatchLit, 4, p.data(), uint32_t(p.size()));
  };
  ASSERT_NE(at(1, 0), nullptr);
  struct Case {
    uint32_t frame;
    float x;
    float motion;
  } const cases[] = {{2, 8, 16}, {9, 16, 0}};  // the second 7 frames after the first
  for (const Case& c : cases) {
    auto d = at(c.frame, c.x);
    ASSERT_NE(d, nullptr);
    const qvnnative::Stored s = Filed(d);
    const qvnnative::Region r = qvnnative::MakeRegion(s);
    Vulkan::CommandBufferHandle cmd = vk.dev->request_command_buffer();
    qvnnative::GpuTarget t = qvnnative::RenderGpu(*cmd, {&s}, r, 2);
    vk.dev->submit(cmd);
    ASSERT_TRUE(t);
    const auto rg = qvntest::Readback(*vk.dev, *t.motion, 4);
    // The quad covers GS x to x + 16, so x + 8 is its centre and x + 20 lies beside it, doubled at
    // scale 2.
    const int px = int(2 * (c.x + 8));
    EXPECT_EQ(MotionAt(rg, t.width, px, 16), (std::array<float, 2>{c.motion, 0})) << "frame " << c.frame;
    EXPECT_EQ(MotionAt(rg, t.width, int(2 * (c.x + 20)), 16), (std::array<float, 2>{0, 0})) << "beside it";
  }
}

// The resolve on an 8 x 2 composite at scale 1 with a side margin of 1 (a 6-pixel frame):
// per column of row 0 the native colour, the composite, the GS colour and depth decide.
TEST_F(SkinGpu, ResolveKeepsNativeMotionWhereTheCompositeShowsIt) {
  Vulkan::Device& dev = *vk.dev;
  const uint32_t W = 8, H = 2, frame_w = 6;
  const uint32_t nat = 0xFF405060u, other = 0xFF102030u;
  struct Col {
    uint32_t native, composite, gs;
    float depth;   // native, 0..1 (times 2^24 in GS units)
    uint32_t gs_z;
    uint32_t owner;
    bool kept;       // without an owner plane
    bool kept_owner; // with one
    const char* what;
  } const cols[8] = {
      {nat, nat, other, 0.5f, 0, 0, true, true, "left side, composite shows the native colour"},
      {nat, nat, other, 0.5f, 0, 1, true, true, "GS colour differs from the composite"},
      {nat, other, other, 0.5f, 0, 1, false, false, "a GS draw of another colour covers it"},
      {nat, nat, nat, 0.5f, 8388000, 1, true, true, "same colours, native depth within reach"},
      {nat, nat, nat, 0.5f, 9000000, 0, false, false, "same colours, the GS nearer"},
      {nat, nat, other, 0.0f, 0, 1, false, false, "no native draw"},
      {nat, nat, other, 0.5f, 0, 0, true, false, "owner plane says the GS owns it"},
      {nat, other, other, 0.5f, 0, 0, false, false, "right side, composite not native"},
  };
  std::vector<uint32_t> native(W * H, 0), comp(W * H, 0);
  std::vector<float> depth(W * H, 0.0f);
  std::vector<uint16_t> raw(W * H * 2, 0);
  // Three planes of frame_w x H words: GS colour, GS depth and owner.
  std::vector<uint32_t> words(3 * frame_w * H, 0);
  for (uint32_t x = 0; x < W; ++x) {
    native[x] = cols[x].native;
    comp[x] = cols[x].composite;
    depth[x] = cols[x].depth;
    // Every pixel's raw motion is (3, -1.5); the resolve either keeps it or writes zero.
    raw[2 * x] = ToHalf(3.0f);
    raw[2 * x + 1] = ToHalf(-1.5f);
    // With a margin of 1, composite columns 1 to 6 are frame columns 0 to 5; columns 0 and 7 fall
    // outside the frame.
    if (x >= 1 && x <= frame_w) {
      const uint32_t i = x - 1;
      words[i] = cols[x].gs;
      words[frame_w * H + i] = cols[x].gs_z;
      words[2 * frame_w * H + i] = cols[x].owner;
    }
  }
  auto n_img = qvntest::UploadImage(dev, W, H, VK_FORMAT_R8G8B8A8_UNORM, native.data());
  auto d_img = qvntest::UploadImage(dev, W, H, VK_FORMAT_R32_SFLOAT, depth.data());
  auto m_img = qvntest::UploadImage(dev, W, H, VK_FORMAT_R16G16_SFLOAT, raw.data());
  Vulkan::BufferCreateInfo bi;
  bi.domain = Vulkan::BufferDomain::Host;
  bi.size = words.size() * 4;
  bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  auto wbuf = dev.create_buffer(bi, words.data());
  ASSERT_TRUE(n_img && d_img && m_img && wbuf);

  for (bool owner : {false, true}) {
    Vulkan::ImageHandle colour, zimg;
    ASSERT_TRUE(qvnnative::CreateCompositeImages(dev, W, H, &colour, &zimg));
    Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
    cmd->image_barrier(*colour, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    std::memcpy(cmd->update_image(*colour, {0, 0}, {W, H}), comp.data(), comp.size() * 4);
    cmd->barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    qvnskin::MvInputs in;
    in.composite = colour.get();
    in.native_colour = n_img.get();
    in.native_depth = d_img.get();
    in.raw_motion = m_img;
    in.gs_words = wbuf.get();
    in.scale = 1;
    // 2^24: native depth 0.5 is 8388608 GS units, so column 3's 8388000 sits just below it and
    // column 4's 9000000, the GS nearer, above.
    in.depth_factor = 16777216.0f;
    in.owner = owner;
    in.width = frame_w;
    in.margin = 1;
    qvnskin::ResolveMv(*cmd, in);
    dev.submit(cmd);
    auto mv = qvnskin::MotionImage();
    ASSERT_TRUE(mv);
    const auto rg = qvntest::Readback(dev, *mv, 4);
    for (uint32_t x = 0; x < W; ++x) {
      const bool kept = owner ? cols[x].kept_owner : cols[x].kept;
      EXPECT_EQ(MotionAt(rg, W, int(x), 0), (kept ? std::array<float, 2>{3.0f, -1.5f} : std::array<float, 2>{0, 0}))
          << cols[x].what << (owner ? ", with an owner plane" : "");
    }
    // The resolve keeps the raw motion image it was given.
    EXPECT_EQ(qvnskin::RawMotionImage(), m_img);
  }

  // The view paints the resolved motion over the composite: grey where none, the hue of
  // its direction elsewhere ((3, -1.5) at full length 16: brightness 0.25 + 0.75 * 3.354 / 16).
  qvncfg::Set("debug.mv_view", "1");
  qvnskin::ReadViewSetting();
  Vulkan::ImageHandle colour, zimg;
  ASSERT_TRUE(qvnnative::CreateCompositeImages(dev, W, H, &colour, &zimg));
  Vulkan::CommandBufferHandle cmd = dev.request_command_buffer();
  cmd->image_barrier(*colour, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  qvnskin::ViewMv(*cmd, *colour);
  dev.submit(cmd);
  const auto px = qvntest::Readback32(dev, *colour);
  // Column 5 had no native draw, so no motion: grey 64 in each channel.
  EXPECT_EQ(px[5], 0xFF404040u) << "no motion: (64, 64, 64)";
  const qvnskin::MvPicture want = [] {
    const float m[2] = {3.0f * 4, -1.5f * 4};  // the dump's full length is 64, the view's 16
    return qvnskin::MvPictureOf(m, 1, 1);
  }();
  const uint32_t got = px[0];
  // Within 1 per channel of the reference picture for (12, -6).
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(got >> (8 * c) & 255), want.rgb[c], 1) << "channel " << c;
  qvncfg::Set("debug.mv_view", "");
  // Clears the view setting and reads it again so later tests draw without it.
  qvnskin::ReadViewSetting();
}

}  // namespace
