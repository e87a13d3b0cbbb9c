// Random battle records and key guides, frame after frame: the probe and the drawing stay
// inside their memory (run under the sanitizers in the ASan build), and every frame's
// vertex count stays bounded however large the game's numbers are.
#include <cstring>
#include <random>
#include <vector>

#include "channel/channel.h"
#include "ui/anim.h"
#include "ui/battle.h"
#include "ui/dialog.h"
#include "ui/pointer.h"
#include "ui_fixture.h"

namespace {

class BattleFuzz : public uitest::UiFrame {};

TEST_F(BattleFuzz, RandomRecordsStayBounded) {
  std::vector<uint32_t> shm(0x8000 / 4, 0);
  auto* base = reinterpret_cast<uint8_t*>(shm.data());
  qvnui::Init(shm.data());
  qvnui::BattleResetForTest();
  std::mt19937 rng(31);
  auto word = [&]() -> uint32_t {
    switch (rng() % 6) {
      case 0: return rng();
      case 1: return rng() % 16;
      case 2: return 0x80000000u + rng() % 4;
      case 3: return 0x7FFFFFFFu - rng() % 4;
      default: return rng() % 600;
    }
  };
  const size_t region = kKeyGuideOffset + kKeyGuideCount * kKeyGuideSize - kPartyOffset;
  size_t most = 0;
  for (int frame = 0; frame < 20000; ++frame) {
    // Rewrite a few hundred random words of the battle records, keep the sequence words
    // even and the records mostly fresh.
    for (int i = 0; i < 300; ++i) {
      const size_t at = (kPartyOffset + (rng() % region)) & ~size_t{3};
      uint32_t v = word();
      std::memcpy(base + at, &v, 4);
    }
    for (uint32_t off : {kPartyOffset, kCommandOffset, kDamageOffset}) std::memset(base + off, 0, 4);
    // Random words are seldom fresh stamps: stamp about half the entries.
    auto& party = *reinterpret_cast<GpuUiParty*>(base + kPartyOffset);
    auto& command = *reinterpret_cast<GpuUiCommand*>(base + kCommandOffset);
    auto& damage = *reinterpret_cast<GpuUiDamage*>(base + kDamageOffset);
    for (GpuUiPartyEntry& e : party.entry)
      if (rng() % 2) e.stamp = 1000;
    if (rng() % 2) command.stamp = 1000;
    for (GpuUiDamageEntry& e : damage.entry)
      if (rng() % 2) e.stamp = 1000;
    for (uint32_t i = 0; i < kKeyGuideCount; ++i) {
      auto& g = *reinterpret_cast<GpuUiKeyGuide*>(base + kKeyGuideOffset + i * kKeyGuideSize);
      g.seq = 0;
      if (rng() % 2) g.stamp = 1000;
      if (rng() % 3 == 0) g.op[rng() % 64].type = int32_t(rng() % 18);
    }
    const uint32_t v = 1000 + rng() % 3;
    qvnui::AnimFrame(frame / 60.0);
    qvnui::PointerBegin();
    const int mark = list_->VtxBuffer.Size;
    if (qvnui::BattleActive(v)) qvnui::BattleDraw(list_, font_, 0, 0, 1280, 960, v);
    const size_t added = size_t(list_->VtxBuffer.Size - mark);
    most = std::max(most, added);
    ASSERT_LT(added, 400000u) << frame;
    list_->_ResetForNewFrame();
    list_->PushClipRectFullScreen();
    list_->PushTextureID(ImGui::GetIO().Fonts->TexID);
  }
  EXPECT_GT(most, 0u);
  qvnui::Init(nullptr);
  qvnui::BattleResetForTest();
}

}  // namespace
