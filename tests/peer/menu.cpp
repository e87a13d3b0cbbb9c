/*
 * Builds a menu as a vector of fixed-size ops plus one byte pool that text and label ops refer to
 * by offset (word) and length (a), then copies both into a GpuUiMenu. Each adder goes through Op,
 * which zeroes a new op and sets kind, position, depth and a default colour, then fills the fields
 * its kind uses. The same fields (word, a to d, w, h) mean different things per kind. Write wraps
 * Fill in SeqWrite, so the header, ops and pool change under one sequence-word bracket.
 */
#include "peer/menu.h"

#include <algorithm>
#include <cstring>

#include "channel/seqword.h"

namespace qvnpeer {

GpuUiMenuOp& MenuList::Op(uint32_t kind, int32_t x, int32_t y, int32_t z) {
  GpuUiMenuOp op{};
  op.kind = kind;
  op.x = x;
  op.y = y;
  op.z = z;
  // The reference points into ops_ and is invalid once a later adder reallocates the vector, so
  // set extra fields before adding the next op.
  op.colour = 0x80808080;
  ops_.push_back(op);
  return ops_.back();
}

GpuUiMenuOp& MenuList::Text(int32_t x, int32_t y, const std::string& bytes, int16_t fit_w, int32_t z) {
  GpuUiMenuOp& op = Op(MenuText, x, y, z);
  // The offset is taken before appending. With pool "AB" already present, Text("CDE") gets word 2
  // and a 3, and the pool becomes "ABCDE".
  op.word = static_cast<uint32_t>(pool_.size());
  op.a = static_cast<int16_t>(bytes.size());
  op.w = fit_w;
  pool_ += bytes;
  return op;
}

GpuUiMenuOp& MenuList::Label(int32_t x, int32_t y, const std::string& bytes, bool right, int32_t z) {
  GpuUiMenuOp& op = Op(MenuLabel, x, y, z);
  op.word = static_cast<uint32_t>(pool_.size());
  op.a = static_cast<int16_t>(bytes.size());
  // Labels share Text's pool layout; c set to 1 marks right alignment.
  op.c = right ? 1 : 0;
  pool_ += bytes;
  return op;
}

GpuUiMenuOp& MenuList::Number(int32_t x, int32_t y, int32_t value, int16_t digits, int16_t style,
                              uint32_t colour, int32_t z) {
  GpuUiMenuOp& op = Op(MenuNumber, x, y, z);
  // The value is stored as its bit pattern in word: -1 becomes 0xFFFFFFFF.
  op.word = static_cast<uint32_t>(value);
  op.a = digits;
  op.b = style;
  op.colour = colour;
  return op;
}

GpuUiMenuOp& MenuList::Window(int32_t x, int32_t y, int16_t w, int16_t h, uint32_t style, uint32_t colour,
                              int32_t z) {
  GpuUiMenuOp& op = Op(MenuWindow, x, y, z);
  op.word = style;
  op.w = w;
  op.h = h;
  op.colour = colour;
  return op;
}

GpuUiMenuOp& MenuList::Bar(int32_t x, int32_t y, int16_t w, int16_t h, uint32_t colour, uint32_t end, int32_t z) {
  GpuUiMenuOp& op = Op(MenuBar, x, y, z);
  // Bar keeps its second colour argument, end, in word next to colour.
  op.word = end;
  op.w = w;
  op.h = h;
  op.colour = colour;
  return op;
}

GpuUiMenuOp& MenuList::Clip(int32_t x, int32_t y, int16_t w, int16_t h) {
  // A clip always has z 0 and carries only its rectangle.
  GpuUiMenuOp& op = Op(MenuClip, x, y, 0);
  op.w = w;
  op.h = h;
  return op;
}

GpuUiMenuOp& MenuList::Line(int32_t x, int32_t y, int16_t dx, int16_t dy, uint32_t colour, int32_t z) {
  GpuUiMenuOp& op = Op(MenuLine, x, y, z);
  op.w = dx;
  op.h = dy;
  op.colour = colour;
  return op;
}

GpuUiMenuOp& MenuList::Sprite(int32_t x, int32_t y, int16_t w, int16_t h, uint64_t tex0, int16_t u0, int16_t v0,
                              int16_t u1, int16_t v1, uint32_t set, int32_t z) {
  GpuUiMenuOp& op = Op(MenuSprite, x, y, z);
  op.word = set;
  // The 64-bit TEX0 is split into two 32-bit halves, low first; the texel rectangle goes into a to
  // d.
  op.tex0_lo = static_cast<uint32_t>(tex0);
  op.tex0_hi = static_cast<uint32_t>(tex0 >> 32);
  op.a = u0;
  op.b = v0;
  op.c = u1;
  op.d = v1;
  op.w = w;
  op.h = h;
  return op;
}

GpuUiMenuOp& MenuList::Icon(uint8_t index, uint8_t cls, uint8_t sub, int16_t w, int16_t h) {
  // An icon is a sprite at the origin with TEX0 0 and texels 0 to 16, marked hidden and tagged
  // with index, cls and sub.
  GpuUiMenuOp& op = Sprite(0, 0, w, h, 0, 0, 0, 16, 16);
  op.hidden = 1;
  op.icon = index;
  op.cls = cls;
  op.sub = sub;
  return op;
}

GpuUiMenuOp& MenuList::Pause(uint32_t variant, int32_t z) {
  GpuUiMenuOp& op = Op(MenuPause, 0, 0, z);
  op.word = variant;
  return op;
}

GpuUiMenuOp& MenuList::Title(uint32_t variant, int32_t selected, int32_t fade) {
  // Title reuses z for the selected entry's id and colour for the fade level.
  GpuUiMenuOp& op = Op(MenuTitle, 0, 0, selected);
  op.word = variant;
  op.colour = static_cast<uint32_t>(fade);
  return op;
}

void MenuList::Fill(GpuUiMenu* out, uint32_t frame, uint32_t fade, uint32_t fade_frame) const {
  // Both sizes clamp to the record's capacity: ops past kMenuMaxOps and pool bytes past
  // kMenuPoolSize are not copied.
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(ops_.size(), kMenuMaxOps));
  const uint32_t pool = static_cast<uint32_t>(std::min<size_t>(pool_.size(), kMenuPoolSize));
  out->frame = frame;
  out->count = count;
  out->fade = fade;
  out->fade_frame = fade_frame;
  out->pool_bytes = pool;
  // Only the used prefix is copied, so ops and pool bytes beyond count and pool_bytes keep
  // whatever out held before.
  if (count) std::memcpy(out->ops, ops_.data(), count * sizeof(GpuUiMenuOp));
  if (pool) std::memcpy(out->pool, pool_.data(), pool);
}

void MenuList::Write(GpuUiMenu* live, uint32_t frame, uint32_t fade, uint32_t fade_frame) const {
  qvnshm::SeqWrite(live->seq, [&] { Fill(live, frame, fade, fade_frame); });
}

}  // namespace qvnpeer
