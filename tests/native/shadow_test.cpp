// The shadow pass's set-up from a frame's batches: the characters, the sun and its basis,
// the light's matrix and the cylinders, without a device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "native/gpu.h"
#include "native/shadow.h"
#include "native/skin/skin.h"
#include "native/store.h"

namespace {

using qvnnative::Stored;

// Sets elements 0, 5, 10 and 15, the diagonal of a 4 x 4 matrix, in both the matrix and its
// inverse, so the camera and its inverse are both the identity and has_inverse lets the inverse be
// used.
std::shared_ptr<const qvnnative::Camera> Identity() {
  auto c = std::make_shared<qvnnative::Camera>();
  for (int i = 0; i < 4; ++i) c->matrix[i * 5] = c->inverse[i * 5] = 1.0f;
  c->has_inverse = true;
  return c;
}

// A lit draw standing at origin (its object-to-clip matrix a translation, the camera the
// identity) with light 0 along light_dir of colour sum 3 * brightness.
Stored Character(float x, float y, float z, const float light_dir[3] = nullptr, float brightness = 1.0f) {
  auto d = std::make_shared<qvnskin::Draw>();
  // The translation sits in elements 12 to 14, so the object-to-clip matrix moves the model's
  // origin to (x, y, z).
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
  std::memcpy(d->header + 32, m, sizeof m);
  const float up[3] = {0, 1, 0};
  const float* dir = light_dir ? light_dir : up;
  // Header offsets 128, 144 and 160 are the x of three 16-byte rows, so the direction fills column
  // 0, light 0; with no direction given it points up.
  for (int r = 0; r < 3; ++r) std::memcpy(d->header + 128 + 16 * r, &dir[r], 4);  // column 0
  // Light 0's colour at offsets 192 to 200 gets brightness in each channel, so brightness 0 makes
  // a draw with no light.
  for (int c = 0; c < 3; ++c) std::memcpy(d->header + 192 + 4 * c, &brightness, 4);
  d->mode = 4;
  Stored s;
  s.draw = std::move(d);
  s.cam = Identity();
  return s;
}

qvnnative::ShadowSetup SetUpSun(const std::vector<Stored>& batches, int angle, int azimuth, int margin = 30) {
  std::vector<const Stored*> list;
  for (const Stored& s : batches) list.push_back(&s);
  qvnnative::ShadowSettings set;
  set.angle = angle;
  set.azimuth = azimuth;
  set.margin = margin;
  return qvnnative::SetupShadow(list, set);
}

void ExpectVec(const float* got, float x, float y, float z, const char* what) {
  EXPECT_NEAR(got[0], x, 1e-4) << what;
  EXPECT_NEAR(got[1], y, 1e-4) << what;
  EXPECT_NEAR(got[2], z, 1e-4) << what;
}

TEST(ShadowSetup, SunAndBasis) {
  std::vector<Stored> one;
  one.push_back(Character(0, 0, 0));
  auto s = SetUpSun(one, 40, 135);
  ASSERT_TRUE(s.ok);
  // Consistent with L = (sin a cos z, cos a, sin a sin z) for angle a from the vertical and
  // azimuth z: 0.6428 x cos 135 = -0.4545, and cos 40 = 0.7660 is the height.
  ExpectVec(s.L, -0.4545f, 0.7660f, 0.4545f, "L at 40, 135");
  // X lies flat and is perpendicular to L: -0.4545 x 0.7071 + 0.4545 x 0.7071 = 0.
  ExpectVec(s.X, 0.7071f, 0, 0.7071f, "X at 40, 135");
  // Y = L x X completes a right-handed basis.
  ExpectVec(s.Y, s.L[1] * s.X[2] - s.L[2] * s.X[1], s.L[2] * s.X[0] - s.L[0] * s.X[2],
            s.L[0] * s.X[1] - s.L[1] * s.X[0], "Y");

  s = SetUpSun(one, 0, 200);
  ExpectVec(s.L, 0, 1, 0, "straight above");
  ExpectVec(s.U, 1, 0, 0, "U near the vertical");
  std::vector<Stored> down;
  const float below[3] = {0, -1, 0};
  down.push_back(Character(0, 0, 0, below));
  s = SetUpSun(down, 0, 0);
  ExpectVec(s.L, 0, -1, 0, "below, as the key light points down");
  EXPECT_EQ(s.sign, -1.0f);

  // U switches from the x axis to the y axis between 18 and 19 degrees from the vertical.
  ExpectVec(SetUpSun(one, 18, 0).U, 1, 0, 0, "18 degrees");
  ExpectVec(SetUpSun(one, 19, 0).U, 0, 1, 0, "19 degrees");
  const auto at85 = SetUpSun(one, 85, 30), at90 = SetUpSun(one, 90, 30);
  ExpectVec(at90.L, at85.L[0], at85.L[1], at85.L[2], "90 acts as 85");
}

TEST(ShadowSetup, LightMatrixMapsTheSphereOfCharacters) {
  std::vector<Stored> b;
  b.push_back(Character(1, 0, 0));
  b.push_back(Character(-1, 0, 0));
  const auto s = SetUpSun(b, 40, 135, 10);
  ASSERT_TRUE(s.ok);
  ExpectVec(s.centre, 0, 0, 0, "centre");
  // Consistent with the radius being the furthest character's distance from the centre plus the
  // margin in tenths: 1 + 10 / 10 = 2, and in the 33-character case 16 + 1 / 10 = 16.1.
  EXPECT_NEAR(s.radius, 2.0f, 1e-5);
  // A world point p maps to ((p - c).X / r, (p - c).Y / r, (p - c).L / 2r).
  const float p[3] = {0.5f, 1.0f, -0.25f};
  float q[3];
  // The matrix is applied to a row vector: element 4 i + j carries coordinate i into output j, and
  // elements 12 to 14 add the translation.
  for (int j = 0; j < 3; ++j) q[j] = p[0] * s.light[j] + p[1] * s.light[4 + j] + p[2] * s.light[8 + j] + s.light[12 + j];
  // With the centre at the origin p - c is p, and r = 2 makes the divisors 2 and, for depth, 2r =
  // 4.
  EXPECT_NEAR(q[0], (p[0] * s.X[0] + p[1] * s.X[1] + p[2] * s.X[2]) / 2, 1e-5);
  EXPECT_NEAR(q[1], (p[0] * s.Y[0] + p[1] * s.Y[1] + p[2] * s.Y[2]) / 2, 1e-5);
  EXPECT_NEAR(q[2], (p[0] * s.L[0] + p[1] * s.L[1] + p[2] * s.L[2]) / 4, 1e-5);
}

TEST(ShadowSetup, Cylinders) {
  std::vector<Stored> b;
  b.push_back(Character(2, 0, 0));
  b.push_back(Character(2.0002f, 0.0003f, 0));  // the same place, within 0.001
  auto s = SetUpSun(b, 40, 135);
  // Both count as characters, but two within 0.001 of each other share one cylinder.
  EXPECT_EQ(s.characters, 2);
  EXPECT_EQ(s.cylinders.size(), 1u);
  b.clear();
  for (int i = 0; i < 33; ++i) b.push_back(Character(float(i), 0, 0));
  s = SetUpSun(b, 40, 135, 1);
  EXPECT_EQ(s.characters, 33);
  // Cylinders stop at 32: the 33rd character, at x = 32, gets none, so the last one is at x = 31.
  ASSERT_EQ(s.cylinders.size(), 32u);
  EXPECT_EQ(s.cylinders.back()[0], 31.0f);
  EXPECT_NEAR(s.centre[0], 16.0f, 1e-4) << "the 33rd counts for the centre";
  EXPECT_NEAR(s.radius, 16.1f, 1e-4) << "and for the radius";
}

TEST(ShadowSetup, WhatCountsAsCharacterAndCaster) {
  // No light of any colour: no sun, no shadows.
  std::vector<Stored> dark;
  const float up[3] = {0, 1, 0};
  dark.push_back(Character(0, 0, 0, up, 0.0f));
  EXPECT_FALSE(SetUpSun(dark, 40, 135).ok);
  // A later draw's light is looked at when the first had none.
  dark.push_back(Character(1, 0, 0));
  EXPECT_TRUE(SetUpSun(dark, 40, 135).ok);

  // Each row gives a draw's pass, the mirror word at header offset 504, whether the prim register
  // marks blending, whether it has a camera, and the expected answers.
  struct Case {
    const char* what;
    int pass;
    uint32_t mirror;
    bool blended, camera, character, caster;
  } const cases[] = {
      {"first pass", 0, 0, false, true, true, true},   {"second pass", 1, 0, false, true, false, false},
      {"environment redraw", 2, 0, false, true, false, false}, {"mirrored", 0, 1, false, true, false, false},
      {"blended", 0, 0, true, true, true, false},      {"no camera", 0, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    Stored s = Character(0, 0, 0);
    auto d = std::make_shared<qvnskin::Draw>(*s.draw);
    std::memcpy(d->header + 504, &c.mirror, 4);
    s.draw = d;
    s.pass = c.pass;
    // Bit 6 of the prim register is what the table calls blended: such a draw still counts as a
    // character but casts no shadow.
    if (c.blended) s.reg[qvnnative::kRegPrim] = 1 << 6;
    if (!c.camera) s.cam.reset();
    EXPECT_EQ(qvnnative::ShadowCharacter(s), c.character) << c.what;
    EXPECT_EQ(qvnnative::ShadowCaster(s), c.caster) << c.what;
    std::vector<Stored> one;
    one.push_back(std::move(s));
    EXPECT_EQ(SetUpSun(one, 40, 135).ok, c.character) << c.what;
  }
}

}  // namespace
