// The game's battle screen on the game's side: the party, command and damage records and
// the key-guide op lists, built and written into the shared region as the game does
// (each record's sequence word odd around its write).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/channel.h"

namespace qvnpeer {

// Party panels, command menu and damage numbers. Entries set through the adders are in
// use; Write stamps every entry in use (and the menu, when a row was set) with the stamp.
class BattleHud {
 public:
  GpuUiPartyEntry& Member(int slot, uint32_t id, int32_t x, int32_t y, int32_t hp, int32_t hp_max, int32_t ep = 40,
                          int32_t ep_max = 80);
  GpuUiCommandEntry& Row(int row, uint32_t label, bool enabled, int32_t x, int32_t y);
  void Select(int32_t row) { command_.selected = row; }
  GpuUiDamageEntry& Number(int slot, uint32_t id, int32_t x, int32_t y, int32_t value, int32_t kind,
                           int32_t life = 6);
  // Takes every entry and the menu out of use: the next Write stamps them 0.
  void Drop();

  // The three records with stamps as Write gives them, into a region's base.
  void Write(uint8_t* base, uint32_t stamp) const;

 private:
  GpuUiParty party_{};
  GpuUiCommand command_{};
  GpuUiDamage damage_{};
  bool used_party_[4] = {};
  bool used_menu_ = false;
  bool used_damage_[12] = {};
};

// One key-guide op list.
class KeyGuideList {
 public:
  GpuUiKgOp& Op(int32_t type, int32_t x, int32_t y, int32_t a = 0, int32_t b = 0);
  // Face button: a 1 square, 2 triangle, 3 cross, 4 circle; 5 to 8 dimmed.
  GpuUiKgOp& Button(int32_t x, int32_t y, int32_t a) { return Op(1, x, y, a); }
  // Row panel of width 2 half in accent style 0 to 2.
  GpuUiKgOp& Panel(int32_t x, int32_t y, int32_t half, int32_t style = 0) { return Op(2, x, y, half, style); }
  // Game text (its raw bytes; at most 24 are kept, NUL-terminated when shorter).
  GpuUiKgOp& Text(int32_t x, int32_t y, const std::string& bytes);
  GpuUiKgOp& Number(int32_t x, int32_t y, int32_t value, int32_t digits, bool large = false);
  GpuUiKgOp& Label(int32_t x, int32_t y, int32_t a, int32_t b = 0) { return Op(5, x, y, a, b); }
  // The battle sheet's Change/Boost footer.
  GpuUiKgOp& Footer(int32_t x, int32_t y) { return Op(5, x, y, 76, 175); }
  GpuUiKgOp& Line(int32_t x, int32_t y, int16_t dx, int16_t dy, uint32_t colour);

  std::vector<GpuUiKgOp>& Ops() { return ops_; }

  // Stamp, count (at most 64) and ops into a record under its sequence word.
  void Write(GpuUiKeyGuide* live, uint32_t stamp) const;

 private:
  std::vector<GpuUiKgOp> ops_;
};

// Key guide i (0 to 3) of a region.
inline GpuUiKeyGuide* KeyGuideAt(uint8_t* base, int i) {
  return reinterpret_cast<GpuUiKeyGuide*>(base + kKeyGuideOffset + static_cast<uint32_t>(i) * kKeyGuideSize);
}

}  // namespace qvnpeer
