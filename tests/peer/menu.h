// The game's menu list on the game's side: builds the ops and the string pool and writes
// them into a GpuUiMenu as the game does (sequence word odd around the write).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/channel.h"

namespace qvnpeer {

class MenuList {
 public:
  // Every adder returns the op it appended for further fields.
  GpuUiMenuOp& Op(uint32_t kind, int32_t x, int32_t y, int32_t z = 0);
  // A text or label whose bytes go into the pool (raw game encoding).
  GpuUiMenuOp& Text(int32_t x, int32_t y, const std::string& bytes, int16_t fit_w = 0, int32_t z = 0);
  GpuUiMenuOp& Label(int32_t x, int32_t y, const std::string& bytes, bool right = false, int32_t z = 0);
  GpuUiMenuOp& Number(int32_t x, int32_t y, int32_t value, int16_t digits, int16_t style = 0,
                      uint32_t colour = 0x80808080, int32_t z = 0);
  GpuUiMenuOp& Window(int32_t x, int32_t y, int16_t w, int16_t h, uint32_t style = 1,
                      uint32_t colour = 0x80202020, int32_t z = 0);
  GpuUiMenuOp& Bar(int32_t x, int32_t y, int16_t w, int16_t h, uint32_t colour = 0x80808080,
                   uint32_t end = 0x80808080, int32_t z = 0);
  GpuUiMenuOp& Clip(int32_t x, int32_t y, int16_t w, int16_t h);
  GpuUiMenuOp& Line(int32_t x, int32_t y, int16_t dx, int16_t dy, uint32_t colour, int32_t z = 0);
  // A sprite of texture set `set` and TEX0, texel rectangle (u0, v0)-(u1, v1).
  GpuUiMenuOp& Sprite(int32_t x, int32_t y, int16_t w, int16_t h, uint64_t tex0, int16_t u0, int16_t v0,
                      int16_t u1, int16_t v1, uint32_t set = 0, int32_t z = 0);
  // A hidden sprite defining inline icon `index` for the list's texts.
  GpuUiMenuOp& Icon(uint8_t index, uint8_t cls, uint8_t sub, int16_t w = 16, int16_t h = 16);
  GpuUiMenuOp& Pause(uint32_t variant = 0, int32_t z = 0);
  // The title screen: its variant, the selected entry's id and the fade level.
  GpuUiMenuOp& Title(uint32_t variant, int32_t selected, int32_t fade = 0);

  std::vector<GpuUiMenuOp>& Ops() { return ops_; }
  std::string& Pool() { return pool_; }

  // The header, the ops and the pool bytes in use of a list stamped with frame (at most
  // 2048 ops and 0x8000 pool bytes); the other bytes of out are left as they are, as the
  // game leaves them.
  void Fill(GpuUiMenu* out, uint32_t frame, uint32_t fade = 0, uint32_t fade_frame = 0) const;
  // Fill under the sequence word, as the game writes it.
  void Write(GpuUiMenu* live, uint32_t frame, uint32_t fade = 0, uint32_t fade_frame = 0) const;

 private:
  std::vector<GpuUiMenuOp> ops_;
  std::string pool_;
};

}  // namespace qvnpeer
