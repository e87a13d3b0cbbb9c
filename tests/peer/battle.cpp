/*
 * Fills local copies of the party, command and damage records through adders that zero an entry
 * before setting its fields, then copies all three into a shared region, each under its own
 * sequence word. Flags kept beside the copies decide each entry's stamp. Write gives an entry the
 * caller's stamp when its flag is set and 0 otherwise, so Drop clears only flags and leaves entry
 * values in place. KeyGuideList collects ops in a vector, and Write copies at most kKgOps of them
 * together with their count.
 */
#include "peer/battle.h"

#include <algorithm>
#include <cstring>

#include "channel/seqword.h"

namespace qvnpeer {

GpuUiPartyEntry& BattleHud::Member(int slot, uint32_t id, int32_t x, int32_t y, int32_t hp, int32_t hp_max,
                                   int32_t ep, int32_t ep_max) {
  // The mask wraps any slot onto 0 to 3 rather than clamping: slot 5 lands on entry 1 and slot -1
  // on entry 3.
  slot &= 3;
  GpuUiPartyEntry& e = party_.entry[slot];
  // Zeroing the whole entry first means fields not set below start at 0, including its stamp;
  // callers can set more fields through the returned reference.
  e = GpuUiPartyEntry{};
  e.id = id;
  e.x = x;
  e.y = y;
  e.hp = hp;
  e.hp_max = hp_max;
  e.ep = ep;
  e.ep_max = ep_max;
  used_party_[slot] = true;
  return e;
}

GpuUiCommandEntry& BattleHud::Row(int row, uint32_t label, bool enabled, int32_t x, int32_t y) {
  // Rows clamp rather than wrap, so row 7 overwrites entry 4 and row -2 overwrites entry 0.
  GpuUiCommandEntry& e = command_.entry[std::clamp(row, 0, 4)];
  e = GpuUiCommandEntry{};
  e.label = label;
  e.enabled = enabled ? 1 : 0;
  e.x = x;
  e.y = y;
  // One flag covers the whole menu, so setting any row stamps the record; rows not set since a
  // Drop keep their last contents.
  used_menu_ = true;
  return e;
}

GpuUiDamageEntry& BattleHud::Number(int slot, uint32_t id, int32_t x, int32_t y, int32_t value, int32_t kind,
                                   int32_t life) {
  // Clamped like rows: slot 20 writes entry 11.
  slot = std::clamp(slot, 0, 11);
  GpuUiDamageEntry& e = damage_.entry[slot];
  e = GpuUiDamageEntry{};
  e.id = id;
  e.x = x;
  e.y = y;
  e.value = value;
  e.kind = kind;
  e.life = life;
  used_damage_[slot] = true;
  return e;
}

void BattleHud::Drop() {
  std::fill(std::begin(used_party_), std::end(used_party_), false);
  std::fill(std::begin(used_damage_), std::end(used_damage_), false);
  used_menu_ = false;
}

void BattleHud::Write(uint8_t* base, uint32_t stamp) const {
  auto* party = reinterpret_cast<GpuUiParty*>(base + kPartyOffset);
  // The stamp goes into the shared copy, never into party_, which keeps Write const and lets the
  // same HUD be written again with a new stamp.
  qvnshm::SeqWrite(party->seq, [&] {
    for (int i = 0; i < 4; ++i) {
      party->entry[i] = party_.entry[i];
      party->entry[i].stamp = used_party_[i] ? stamp : 0;
    }
  });
  auto* command = reinterpret_cast<GpuUiCommand*>(base + kCommandOffset);
  qvnshm::SeqWrite(command->seq, [&] {
    // The menu carries a single stamp for the whole record, so its entries are copied as one
    // block.
    command->stamp = used_menu_ ? stamp : 0;
    command->selected = command_.selected;
    std::memcpy(command->entry, command_.entry, sizeof command_.entry);
  });
  auto* damage = reinterpret_cast<GpuUiDamage*>(base + kDamageOffset);
  qvnshm::SeqWrite(damage->seq, [&] {
    for (int i = 0; i < 12; ++i) {
      damage->entry[i] = damage_.entry[i];
      damage->entry[i].stamp = used_damage_[i] ? stamp : 0;
    }
  });
}

GpuUiKgOp& KeyGuideList::Op(int32_t type, int32_t x, int32_t y, int32_t a, int32_t b) {
  GpuUiKgOp op{};
  op.type = type;
  op.x = x;
  op.y = y;
  op.a = a;
  op.b = b;
  // Every op starts zeroed with this colour. The returned reference points into ops_, so a later
  // adder that grows the vector invalidates it.
  op.colour = 0x80808080;
  ops_.push_back(op);
  return ops_.back();
}

GpuUiKgOp& KeyGuideList::Text(int32_t x, int32_t y, const std::string& bytes) {
  GpuUiKgOp& op = Op(3, x, y);
  // No terminator is added. Text shorter than the field ends in NUL only because Op zeroed the op,
  // and text of 24 bytes or more is cut without one.
  std::memcpy(op.text, bytes.data(), std::min(bytes.size(), sizeof op.text));
  return op;
}

GpuUiKgOp& KeyGuideList::Number(int32_t x, int32_t y, int32_t value, int32_t digits, bool large) {
  GpuUiKgOp& op = Op(4, x, y, value, digits);
  // The size flag is the byte '2' in text[0]; value and digits go in a and b.
  if (large) op.text[0] = '2';
  return op;
}

GpuUiKgOp& KeyGuideList::Line(int32_t x, int32_t y, int16_t dx, int16_t dy, uint32_t colour) {
  GpuUiKgOp& op = Op(10, x, y);
  op.w = dx;
  op.h = dy;
  op.colour = colour;
  return op;
}

void KeyGuideList::Write(GpuUiKeyGuide* live, uint32_t stamp) const {
  // Ops past kKgOps are dropped, and count matches what is copied.
  const auto n = static_cast<uint32_t>(std::min<size_t>(ops_.size(), kKgOps));
  qvnshm::SeqWrite(live->seq, [&] {
    live->stamp = stamp;
    live->count = n;
    if (n) std::memcpy(live->op, ops_.data(), n * sizeof(GpuUiKgOp));
  });
}

}  // namespace qvnpeer
