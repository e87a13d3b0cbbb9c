// Skinned and lit model messages without a device: the arena and the palette ring in plain
// host memory. Variants and modes, sizes, indices, the palette ring, histories, arena
// placement, the uniform block, and the motion view and dump pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfg/cfg.h"
#include "native/skin/internal.h"
#include "native/skin/skin.h"
#include "peer/native.h"

namespace {

using qvnskin::Draw;

// The caller keeps at + sizeof v within b.size(); nothing here checks the range before memcpy
// writes.
template <typename T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A triangle-strip payload from the game-side peer. Frame and key default to 1, so a test that
// sends several draws passes its own frame or key wherever one draw must continue or avoid
// another's history.
std::vector<uint8_t> Payload(uint32_t loop, uint32_t count, uint32_t frame = 1, uint32_t key = 1) {
  return qvnpeer::SkinPayload(loop, count, qvnpeer::kTriStrip, frame, key);
}

// Returns the Draw the skin module builds from one message, or null when it drops the message or,
// as for palettes, makes no draw.
std::shared_ptr<const Draw> Send(uint32_t sub, uint32_t b, const std::vector<uint8_t>& p) {
  return qvnskin::Message(sub, b, p.data(), static_cast<uint32_t>(p.size()));
}

// A palette message never yields a draw, so success shows only in PaletteSeq; the assert stops the
// calling test if anything comes back.
void Palette() { ASSERT_EQ(Send(kBatchPalette, 0, qvnpeer::PalettePayload()), nullptr); }

// Offsets count bytes over every lap of the arena, so masking with kArenaBytes - 1 finds the place
// within the host buffer; the bytes are only there after FlushStage.
std::vector<uint16_t> Indices(const Draw& d) {
  std::vector<uint16_t> out(d.index_count);
  std::memcpy(out.data(), qvnskin::ArenaBytes() + (d.index_offset & (qvnskin::kArenaBytes - 1)), 2 * out.size());
  return out;
}

// The previous position the arena holds for vertex i of the draw.
std::vector<float> PrevOf(const Draw& d, uint32_t i) {
  std::vector<float> p(4);
  // Each vertex takes 96 bytes in the arena and its previous position is the four floats at byte
  // 80; vertex 3 reads bytes 368 to 383 past the vertex offset.
  std::memcpy(p.data(), qvnskin::ArenaBytes() + (d.vertex_offset & (qvnskin::kArenaBytes - 1)) + 96 * i + 80, 16);
  return p;
}

class Skin : public testing::Test {
 protected:
  void SetUp() override {
    qvncfg::ResetForTest();
    qvnskin::ResetForTest();
    // Host memory is switched on after the reset, so ArenaBytes and PaletteBytes point at plain
    // buffers in each test; TearDown resets both modules in the opposite order.
    qvnskin::UseHostMemoryForTest();
  }
  void TearDown() override {
    qvnskin::ResetForTest();
    qvncfg::ResetForTest();
  }
};

// No fixture: the module stays reset without host memory, and every message, palettes included, is
// dropped without moving a counter.
TEST(SkinBeforeInit, MessagesAreDroppedAndNothingIsWritten) {
  qvnskin::ResetForTest();
  EXPECT_EQ(Send(kBatchLit, 5, Payload(0x1458, 5)), nullptr);
  EXPECT_EQ(Send(kBatchPalette, 0, qvnpeer::PalettePayload()), nullptr);
  EXPECT_EQ(qvnskin::PaletteSeq(), 0u);
  EXPECT_EQ(qvnskin::ArenaHead(), 0u);
  EXPECT_EQ(qvnskin::Stats().batches, 0u);
  EXPECT_EQ(qvnskin::History2Size(), 0u);
}

TEST_F(Skin, LoopIdsGiveVariantAndMode) {
  Palette();
  // Modes 0 to 3 come from skinned loop ids and mode 4 from lit ones; the same variant numbers
  // recur under both.
  struct Case {
    uint32_t sub, loop;
    int variant, mode;  // -1: rejected
  } const cases[] = {
      {kBatchSkinned, 0x5F0, 0, 0},  {kBatchSkinned, 0x17D0, 0, 1}, {kBatchSkinned, 0x2890, 0, 2},
      {kBatchSkinned, 0x3098, 2, 3}, {kBatchSkinned, 0x2C28, 1, 3}, {kBatchSkinned, 0x1AC8, 1, 1},
      {kBatchSkinned, 0x920, 1, 0},  {kBatchSkinned, 0x3550, 3, 3}, {kBatchSkinned, 0x1234, -1, -1},
      {kBatchLit, 0x1458, 0, 4},     {kBatchLit, 0x1738, 1, 4},     {kBatchLit, 0x1FA0, 3, 4},
      {kBatchLit, 0x5F0, -1, -1},    {kBatchSkinned, 0x1458, -1, -1},
  };
  for (const Case& c : cases) {
    auto d = Send(c.sub, 4, Payload(c.loop, 4));
    if (c.variant < 0) {
      EXPECT_EQ(d, nullptr) << std::hex << c.loop;
      // Variant knows skinned loop ids only: 0x1458 sent as skinned fails that lookup, while 0x5F0
      // sent as lit passes it but is refused for its message type.
      EXPECT_EQ(qvnskin::Variant(c.loop) < 0 || c.sub != kBatchSkinned, true);
      continue;
    }
    ASSERT_NE(d, nullptr) << std::hex << c.loop;
    EXPECT_EQ(d->variant, uint32_t(c.variant)) << std::hex << c.loop;
    EXPECT_EQ(d->mode, uint32_t(c.mode)) << std::hex << c.loop;
  }
}

// A lit draw carries palette_id 0 and is drawable with no palette sent; the skinned one cannot
// draw while PaletteSeq is still 0.
TEST_F(Skin, ALitDrawNeedsNoPalette) {
  auto d = Send(kBatchLit, 4, Payload(0x1FA0, 4));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->palette_id, 0u);
  EXPECT_TRUE(qvnskin::Drawable(*d));
  auto s = Send(kBatchSkinned, 4, Payload(0x5F0, 4, 1, 2));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(qvnskin::Drawable(*s)) << "a skinned draw before any palette";
}

TEST_F(Skin, SizesAreCheckedIn64Bits) {
  Palette();
  auto five = Payload(0x1458, 5);
  // A payload is 528 header bytes, 80 per vertex and one 32-bit ADC word per 32 vertices: 528 +
  // 400 + 4 = 932 for five.
  ASSERT_EQ(five.size(), 932u);
  auto small = qvnskin::Message(kBatchLit, 5, five.data(), 932);
  ASSERT_NE(small, nullptr);
  const uint64_t head = qvnskin::ArenaHead();
  const auto before = qvnskin::Stats();
  EXPECT_EQ(qvnskin::Message(kBatchLit, 5, five.data(), 931), nullptr) << "one byte short";
  // The vertex count in the payload must equal word b.
  EXPECT_EQ(qvnskin::Message(kBatchLit, 6, five.data(), 932), nullptr) << "count differs from word b";
  // 528 + 80 * 0x3333334 + 4 * 1677722 wraps to 6,711,480 in 32 bits.
  std::vector<uint8_t> wrap(6711480, 0);
  std::memcpy(wrap.data(), five.data(), 528);
  // kSkinCount is where the header holds the vertex count; the buffer is exactly the wrapped
  // 32-bit size, so only a 64-bit sum refuses it.
  Put(wrap, kSkinCount, 0x3333334u);
  EXPECT_EQ(qvnskin::Message(kBatchLit, 0x3333334u, wrap.data(), static_cast<uint32_t>(wrap.size())), nullptr);
  // 65,537 vertices would wrap the 16-bit indices, whatever the payload holds.
  auto big = Payload(0x1458, 65537);
  EXPECT_EQ(Send(kBatchLit, 65537, big), nullptr);
  // Refused messages leave the arena head and the batch count where they were.
  EXPECT_EQ(qvnskin::ArenaHead(), head);
  EXPECT_EQ(qvnskin::Stats().batches, before.batches);
  auto most = Payload(0x1458, 65536);
  auto d = Send(kBatchLit, 65536, most);
  ASSERT_NE(d, nullptr);
  // A strip of n vertices makes n - 2 triangles: 65,534 here, three indices each, the last ending
  // at index 65535.
  EXPECT_EQ(d->index_count, 3u * 65534u);
  // Indices reads the arena itself, so the staged bytes are flushed before any index is compared.
  qvnskin::FlushStage();
  EXPECT_EQ(Indices(*d).back(), 65535);
  EXPECT_EQ(Indices(*small), (std::vector<uint16_t>{0, 1, 2, 1, 2, 3, 2, 3, 4})) << "staged before the big draw";
}

TEST_F(Skin, AdcBitsCullTriangles) {
  auto p = Payload(0x1458, 5);
  // The ADC word follows the vertices; bit 3 drops the triangle ending at vertex 3, {1, 2, 3},
  // leaving two of the three.
  Put(p, 528 + 5 * 80, uint32_t{1} << 3);
  auto d = Send(kBatchLit, 5, p);
  ASSERT_NE(d, nullptr);
  qvnskin::FlushStage();
  EXPECT_EQ(Indices(*d), (std::vector<uint16_t>{0, 1, 2, 2, 3, 4}));
  EXPECT_EQ(qvnskin::Stats().culled, 1u);
  EXPECT_EQ(qvnskin::Stats().triangles, 2u);
  // Over several ADC words: bits 0 and 1 and those past the last vertex count for nothing.
  auto many = Payload(0x1458, 70, 1, 2);
  // Bit 31 drops the triangle ending at vertex 31.
  Put(many, 528 + 70 * 80, (uint32_t{1} << 31) | 3u);
  Put(many, 528 + 70 * 80 + 4, 1u);                    // vertex 32
  Put(many, 528 + 70 * 80 + 8, ~uint32_t{0} << 5);     // vertex 69, then 70 to 95
  auto m = Send(kBatchLit, 70, many);
  ASSERT_NE(m, nullptr);
  std::vector<uint16_t> want;
  for (uint16_t i = 2; i < 70; ++i)
    if (i != 31 && i != 32 && i != 69) want.insert(want.end(), {uint16_t(i - 2), uint16_t(i - 1), i});
  qvnskin::FlushStage();
  EXPECT_EQ(Indices(*m), want);
  // Counts add up over the test: the one culled before, plus the triangles ending at vertices 31,
  // 32 and 69.
  EXPECT_EQ(qvnskin::Stats().culled, 4u);
  // Two vertices: no triangle, nothing placed, still a draw.
  auto two = Send(kBatchLit, 2, Payload(0x1458, 2, 1, 9));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->index_count, 0u);
  EXPECT_FALSE(qvnskin::Drawable(*two));
}

TEST_F(Skin, PaletteRing) {
  auto pal = qvnpeer::PalettePayload();
  // Only this copy starts with 7.0; Palette() and plain send the unmodified payload.
  Put(pal, 0, 7.0f);
  Palette();
  EXPECT_EQ(qvnskin::PaletteSeq(), 1u);
  EXPECT_EQ(std::memcmp(qvnskin::PaletteBytes() + kPaletteBytes, qvnpeer::PalettePayload().data(), kPaletteBytes), 0)
      << "the first palette lands in slot 1";
  // A palette one byte short is dropped and leaves the sequence alone.
  EXPECT_EQ(qvnskin::Message(kBatchPalette, 0, pal.data(), kPaletteBytes - 1), nullptr);
  EXPECT_EQ(qvnskin::PaletteSeq(), 1u) << "3,679 bytes do not advance";
  const auto plain = qvnpeer::PalettePayload();
  // Sequences 2 to 16,384 fill the rest of the ring, so sequence 16,385 maps to slot 1 just as
  // sequence 1 did.
  for (int i = 2; i <= 16384; ++i) Send(kBatchPalette, 0, plain);
  EXPECT_EQ(Send(kBatchPalette, 0, pal), nullptr);
  EXPECT_EQ(qvnskin::PaletteSeq(), 16385u);
  float first;
  std::memcpy(&first, qvnskin::PaletteBytes() + kPaletteBytes, 4);
  EXPECT_EQ(first, 7.0f) << "the 16,385th palette lands in slot 1 again";

  // A draw's palette may be 15,359 palettes old, not 15,360.
  qvnskin::SetPaletteSeqForTest(1);
  auto d = Send(kBatchSkinned, 4, Payload(0x5F0, 4));
  ASSERT_NE(d, nullptr);
  qvnskin::SetPaletteSeqForTest(15360);
  EXPECT_TRUE(qvnskin::Drawable(*d));
  qvnskin::SetPaletteSeqForTest(15361);
  EXPECT_FALSE(qvnskin::Drawable(*d));
  EXPECT_EQ(qvnskin::PaletteBase(16385), 230);
}

TEST_F(Skin, HistoryTakesOnlyRecentFramesOfTheSameObject) {
  Palette();
  struct Case {
    uint32_t first, second;
    bool history;
  } const cases[] = {{10, 16, true}, {10, 17, false}, {0xFFFFFFFEu, 2, true}, {10, 11, true}, {10, 9, false}};
  uint32_t key = 100;
  // Frames 6 apart still give history, 7 do not; the difference is unsigned 32-bit, so 0xFFFFFFFE
  // to 2 counts as 4 frames and 10 to 9 as about four billion.
  for (const Case& c : cases) {
    // A fresh key per case keeps earlier cases' entries out of the lookup.
    ++key;
    auto a = Payload(0x5F0, 4, c.first, key);
    for (uint32_t i = 0; i < 4; ++i) Put(a, 528 + 80 * i + 8, 50.0f + i);  // earlier z
    ASSERT_NE(Send(kBatchSkinned, 4, a), nullptr);
    auto d = Send(kBatchSkinned, 4, Payload(0x5F0, 4, c.second, key));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->has_history != 0, c.history) << c.first << " -> " << c.second;
    qvnskin::FlushStage();
    // Without history the previous positions stay zero; with it, vertex 3 carries the first draw's
    // z, 50 + 3.
    EXPECT_EQ(PrevOf(*d, 3)[2], c.history ? 53.0f : 0.0f) << "previous z of vertex 3";
  }
  // Another vertex count: no history.
  ASSERT_NE(Send(kBatchSkinned, 4, Payload(0x5F0, 4, 20, 7)), nullptr);
  // A known key with another vertex count does not continue its history.
  auto other = Send(kBatchSkinned, 5, Payload(0x5F0, 5, 21, 7));
  EXPECT_EQ(other->has_history, 0);
}

TEST_F(Skin, SameFrameTwiceGetsNoHistoryAndKeepsTheEntry) {
  Palette();
  auto a = Payload(0x5F0, 4, 30, 5);
  Put(a, 32, 2.0f);  // matrix[0]
  ASSERT_NE(Send(kBatchSkinned, 4, a), nullptr);
  auto b = Payload(0x5F0, 4, 31, 5);
  Put(b, 32, 3.0f);
  auto d1 = Send(kBatchSkinned, 4, b);
  // The entry from frame 30 supplies prev_matrix, and frame 31's draw then replaces it.
  ASSERT_TRUE(d1->has_history);
  EXPECT_EQ(d1->prev_matrix[0], 2.0f);
  auto c = Payload(0x5F0, 4, 31, 5);
  Put(c, 32, 4.0f);
  // This draw finds an entry already from frame 31: no history, and the entry keeps 3.0 rather
  // than taking 4.0.
  auto d2 = Send(kBatchSkinned, 4, c);
  EXPECT_EQ(d2->has_history, 0);
  EXPECT_EQ(qvnskin::History2(5)->matrix[0], 3.0f) << "the entry is the first draw's";
  // Without indices it comes back at once, placing nothing.
  const uint64_t head = qvnskin::ArenaHead();
  auto e = Send(kBatchSkinned, 2, Payload(0x5F0, 2, 31, 5));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(qvnskin::ArenaHead(), head);
}

TEST_F(Skin, PiecesWrapToTheNextLapOnTheirOwn) {
  const uint64_t lap = qvnskin::kArenaBytes;
  // With 256 bytes left in lap 2 the draw does not fit, so it starts lap 3: 288 bytes of vertices
  // (3 x 96), indices at +288, the uniform block at +512.
  qvnskin::SetArenaHeadForTest(3 * lap - 256);
  auto d = Send(kBatchLit, 3, Payload(0x1458, 3));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->vertex_offset, 3 * lap);
  EXPECT_EQ(d->index_offset, 3 * lap + 288);
  EXPECT_EQ(d->uniform_offset, 3 * lap + 512);
  EXPECT_EQ(qvnskin::ArenaHead(), 3 * lap + 1088);
  // Vertices and indices that fit stay; a uniform block that would cross goes to the next
  // lap alone.
  qvnskin::SetArenaHeadForTest(lap - 600);
  auto e = Send(kBatchLit, 3, Payload(0x1458, 3, 2));
  // The head at lap - 600 becomes lap - 592 for the vertices, and 288 bytes later lap - 304 for
  // the indices; only the uniform block jumps to lap.
  EXPECT_EQ(e->vertex_offset, lap - 592);
  EXPECT_EQ(e->index_offset, lap - 304);
  EXPECT_EQ(e->uniform_offset, lap);
  EXPECT_EQ(qvnskin::ArenaHead(), lap + 784);
  qvnskin::FlushStage();
  float x;
  // Vertex 1's x lies 96 bytes past the vertex offset, read close to the arena's end.
  std::memcpy(&x, qvnskin::ArenaBytes() + (lap - 592) + 96, 4);
  EXPECT_EQ(x, 16.0f) << "vertex 1's x near the end of the arena";
  EXPECT_EQ(Indices(*e), (std::vector<uint16_t>{0, 1, 2}));
  // A draw 240 MiB behind the head is stale.
  EXPECT_TRUE(qvnskin::Drawable(*e));
  // 0xEFFFFFF + 1 is 240 MiB: a head that far past the vertex offset makes the draw stale.
  qvnskin::SetArenaHeadForTest(e->vertex_offset + 0xEFFFFFF + 1);
  EXPECT_FALSE(qvnskin::Drawable(*e));
}

TEST_F(Skin, UniformBlock) {
  Palette();
  // Two palettes give the first draw sequence 2 and the third palette gives the second draw 3, so
  // the previous and current bases are 2 x 230 and 3 x 230.
  Palette();
  auto a = Payload(0x2C28, 4, 40, 3);
  Put(a, 504, 1u);    // mirrored
  Put(a, 360, 0x40400000u);  // mirror value 3.0
  ASSERT_NE(Send(kBatchSkinned, 4, a), nullptr);
  Palette();
  auto b = Payload(0x2C28, 4, 41, 3);
  Put(b, 28, 0xABCu);          // fog bits 4-11: 0xAB
  Put(b, 336, 0x10020u);       // 32 steps, capped at 16
  Put(b, 344, uint16_t{1});    // normalise
  Put(b, 432, int32_t{-7});
  Put(b, 500, 0x437F0000u);
  Put(b, 512, 9.0f);
  auto d = Send(kBatchSkinned, 4, b);
  ASSERT_TRUE(d->has_history);
  qvnskin::SkinUbo u;
  qvnskin::BuildUbo(*d, &u);
  EXPECT_EQ(u.m0[0], 1.0f);
  EXPECT_EQ(u.m1[3], 1.0f);
  EXPECT_EQ(u.m13[0], -7.0f);
  // 3 and 1 match the mode and variant the loop-id table gives 0x2C28.
  EXPECT_EQ(u.m14[0], 3);
  EXPECT_EQ(u.m14[1], 1);
  EXPECT_EQ(u.m14[2], 0);
  // Normalise comes from byte 344, history from frame 40's entry, and the previous mirror from the
  // first draw's mirrored word.
  EXPECT_EQ(u.m14[3], qvnskin::kFlagNormalise | qvnskin::kFlagHistory | qvnskin::kFlagPrevMirror);
  EXPECT_EQ(u.m15[0], 16);
  EXPECT_EQ(u.m15[1], 0x437F0000);
  EXPECT_EQ(u.m15[2], 0xAB);
  EXPECT_EQ(u.m15[3], 3 * 230);
  EXPECT_EQ(u.m16[0], 2 * 230);
  EXPECT_EQ(u.m17[0], 1.0f);
  EXPECT_EQ(u.m18[2], 3.0f);
  EXPECT_EQ(u.m19[0], 9.0f);
  // Once its palette is too old, the history is unusable: current base, no matrix.
  qvnskin::SetPaletteSeqForTest(2 + 15360);
  qvnskin::BuildUbo(*d, &u);
  EXPECT_EQ(u.m14[3], qvnskin::kFlagNormalise);
  EXPECT_EQ(u.m16[0], u.m15[3]);
  EXPECT_EQ(u.m17[0], 0.0f);
}

TEST_F(Skin, PerPixelLightingIsExactlyPerpixel) {
  auto d = Send(kBatchLit, 4, Payload(0x1458, 4));
  qvnskin::SkinUbo u;
  // Only the exact lower-case word turns per-pixel lighting on, with no case folding and no
  // trimming; the last entry shows it turns back on.
  for (const char* v : {"perpixel", "Perpixel", "ps2", "perpixel ", "perpixel"}) {
    // Straight into the section: Set refuses the value with a trailing blank, which a
    // section edited as a whole may still hold.
    qvncfg::Raw("renderer")["lighting"] = v;
    // RawChanged follows the direct edit, before BuildUbo reads the lighting again.
    qvncfg::RawChanged();
    qvnskin::BuildUbo(*d, &u);
    EXPECT_EQ(u.m14[2], std::string(v) == "perpixel" ? 1 : 0) << v;
    // A lit draw's flags hold kFlagLit whatever the lighting value.
    EXPECT_EQ(u.m14[3], qvnskin::kFlagLit);
  }
}

TEST_F(Skin, HistoryMapsAreBounded) {
  // At most three set-2 objects: each lit draw of a new key adds one, so the 4th and 7th find the
  // map full, empty it and stay as its only entry.
  qvnskin::SetHistoryCapsForTest(3, 3, uint64_t{1} << 30);
  testing::internal::CaptureStderr();
  for (uint32_t key = 1; key <= 7; ++key) ASSERT_NE(Send(kBatchLit, 4, Payload(0x1458, 4, 1, key)), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(qvnskin::History2Size(), 1u) << "emptied at the 4th and 7th object";
  // One line only, although the map is emptied twice.
  EXPECT_EQ(log, "[native] set-2 motion histories full (3 objects, 0 MiB): emptied\n");
  // Position bytes bound the map too.
  qvnskin::SetHistoryCapsForTest(100, 100, 1000);
  // Key 50's 100 vertices outgrow the 1000-byte cap, and the next new key empties the map and
  // keeps only itself.
  ASSERT_NE(Send(kBatchLit, 100, Payload(0x1458, 100, 1, 50)), nullptr);
  ASSERT_NE(Send(kBatchLit, 4, Payload(0x1458, 4, 1, 51)), nullptr);
  EXPECT_EQ(qvnskin::History2Size(), 1u);
  EXPECT_NE(qvnskin::History2(51), nullptr);
}

// The history table against a plain map: inserts (growing the index past its first size),
// finds of present and absent keys, prunes that keep and drop entries, and clears.
TEST(SkinHistTable, MatchesAPlainMap) {
  qvnskin::HistTable t;
  // Reserve 8 starts the index small, so up to 1,400 distinct keys force it to grow.
  qvnskin::Reserve(t, 8);
  std::unordered_map<uint64_t, std::pair<uint32_t, size_t>> ref;  // frame, position floats
  uint64_t rng = 12345;
  // A fixed-seed 64-bit linear congruential generator keeping the upper 31 bits, so every run
  // takes the same 4,000 steps.
  auto next = [&] {
    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
    return rng >> 33;
  };
  auto check = [&](int step) {
    ASSERT_EQ(t.entries.size(), ref.size()) << step;
    for (const auto& [key, value] : ref) {
      const qvnskin::Hist* e = qvnskin::Find(t, key);
      ASSERT_NE(e, nullptr) << step << " key " << key;
      EXPECT_EQ(e->frame, value.first) << step;
      EXPECT_EQ(e->positions.size(), value.second) << step;
    }
  };
  uint32_t v = 1000;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t key = next() % 700 * 0x100000000ull + (next() & 1);  // keys that share low bits
    const uint64_t op = next() % 100;
    // Of 100 steps, 85 insert or update, 13 prune and 2 clear.
    if (op < 85) {
      qvnskin::Hist* e = qvnskin::Find(t, key);
      ASSERT_EQ(e != nullptr, ref.count(key) == 1) << step;
      if (!e) e = &qvnskin::Insert(t, key);
      // Frames up to 199 behind v, so each prune both keeps and drops entries.
      e->frame = v - static_cast<uint32_t>(next() % 200);
      e->positions.assign(next() % 8, 1.0f);
      ref[key] = {e->frame, e->positions.size()};
    } else if (op < 98) {
      uint64_t floats = 0;
      for (auto it = ref.begin(); it != ref.end();)
        if (v - it->second.first > 120) {
          floats += it->second.second;
          it = ref.erase(it);
        } else {
          ++it;
        }
      EXPECT_EQ(qvnskin::Prune(t, v, 120), floats) << step;
    } else {
      qvnskin::Clear(t);
      ref.clear();
    }
    v += static_cast<uint32_t>(next() % 3);
    // Compared every 50 steps and at the end: equal sizes, and each reference key found with its
    // frame and position count.
    if (step % 50 == 0) check(step);
  }
  check(-1);
  EXPECT_EQ(qvnskin::Find(t, 0xDEADull << 40), nullptr);
}

TEST_F(Skin, Set0History) {
  GpuNativeBatch b{};
  b.key_lo = 9;
  b.frame = 100;
  b.matrix[0] = 5.0f;
  std::vector<GpuNativeVertex> v(3);
  for (int i = 0; i < 3; ++i) v[i].pos[2] = 10.0f + i;
  auto bytes = [&] { return reinterpret_cast<const uint8_t*>(v.data()); };
  std::vector<GpuNativeVertex> out(3);
  float m[16] = {};
  // Key 9's first batch has nothing to look back at: false, and frame 100's matrix and positions
  // are stored under History0(9).
  EXPECT_FALSE(qvnskin::Set0Prev(b, bytes(), 3, out.data(), m));
  b.frame = 101;
  b.matrix[0] = 6.0f;
  for (int i = 0; i < 3; ++i) v[i].pos[2] = 20.0f + i;
  // Frame 101 gets frame 100's matrix in m and vertex 2's old z, 12, in out.
  EXPECT_TRUE(qvnskin::Set0Prev(b, bytes(), 3, out.data(), m));
  EXPECT_EQ(m[0], 5.0f);
  EXPECT_EQ(out[2].prev[2], 12.0f);
  // A second batch in the same frame: false, the entry unchanged.
  v[0].pos[2] = 99.0f;
  // Null output pointers are accepted here, where no history is returned.
  EXPECT_FALSE(qvnskin::Set0Prev(b, bytes(), 3, nullptr, nullptr));
  EXPECT_EQ(qvnskin::History0(9)->positions[2], 20.0f);
  // Seven frames later: none.
  b.frame = 108;
  EXPECT_FALSE(qvnskin::Set0Prev(b, bytes(), 3, out.data(), m));
  // Every Set0Prev call counts in set0, the same-frame one too; only frame 101's counts in
  // set0_history.
  EXPECT_EQ(qvnskin::Stats().set0, 4u);
  EXPECT_EQ(qvnskin::Stats().set0_history, 1u);
}

TEST_F(Skin, VsyncLogsAndPrunes) {
  Palette();
  // Keys 1 and 2 sit 200 and 120 vblanks before the vsync at 1200.
  ASSERT_NE(Send(kBatchSkinned, 4, Payload(0x5F0, 4, 1000, 1)), nullptr);
  ASSERT_NE(Send(kBatchSkinned, 4, Payload(0x5F0, 4, 1080, 2)), nullptr);
  auto off = Payload(0x17D0, 4, 1100, 3);
  Put(off, 528 + 48, 731u);  // vertex 0's only bone is outside the palette
  Put(off, 528 + 80 + 48, 959u);
  // Each of the three draws makes 4 vertices and 2 triangles, giving the totals in the log.
  ASSERT_NE(Send(kBatchSkinned, 4, off), nullptr);
  GpuNativeBatch b{};
  b.frame = 1100;
  GpuNativeVertex v{};
  // One set-0 batch without history gives the 0/1 at the end of the line.
  qvnskin::Set0Prev(b, reinterpret_cast<const uint8_t*>(&v), 1, nullptr, nullptr);
  testing::internal::CaptureStderr();
  // At 1200 the counters are logged and old histories dropped: key 1, 200 vblanks old, goes; key
  // 2, 120 old, stays.
  qvnskin::Vsync(1200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[native] vsync 1200: set 2: 3 batches, 12 vertices, 6 triangles (0 ADC/facing-culled), 0 with history, "
            "2 off-palette bones, 0 set-0 lit batches; set 0: 0/1 with history\n");
  EXPECT_EQ(qvnskin::History2(1), nullptr) << "200 vblanks old";
  EXPECT_NE(qvnskin::History2(2), nullptr) << "120 vblanks old";
  testing::internal::CaptureStderr();
  qvnskin::Vsync(1201);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(qvnskin::History2(2), nullptr) << "pruned only every 60 vblanks";
}

TEST_F(Skin, MotionViewSetting) {
  struct Case {
    const char* text;
    bool on;
    float full;
  } const cases[] = {{"1", true, 16}, {"32", true, 32}, {"0.5", true, 16}, {"0", false, 16}, {"", false, 16}};
  for (const Case& c : cases) {
    // Any value but 0 and empty turns the view on; 32 also sets the full scale, while 1 and 0.5
    // leave it at 16.
    qvncfg::Set("debug.mv_view", c.text);
    qvnskin::ReadViewSetting();
    EXPECT_EQ(qvnskin::ViewOn(), c.on) << c.text;
    EXPECT_EQ(qvnskin::ViewFull(), c.full) << c.text;
  }
}

TEST(SkinMotion, DumpPicture) {
  // Two samples side by side: one still, one moving 64 pixels towards +x.
  const float xy[4] = {0, 0, 64, 0};
  const qvnskin::MvPicture p = qvnskin::MvPictureOf(xy, 2, 1);
  // The still sample is grey 64; the moving one's brightness is 0.25 + 0.75 x 64 / 64 = 1, so 255
  // in green and blue.
  EXPECT_EQ(p.rgb, (std::vector<uint8_t>{64, 64, 64, 0, 255, 255}));
  // Only the moving sample counts, so mean and max are both its length, 64.
  EXPECT_EQ(p.samples, 1u);
  EXPECT_DOUBLE_EQ(p.mean, 64.0);
  EXPECT_DOUBLE_EQ(p.max, 64.0);
}

}  // namespace
