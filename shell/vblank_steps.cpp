// Pure steps of the per-vblank pipeline.
#include <cstring>

#include "shell/vblank.h"

namespace qvnvblank {
namespace {

constexpr uint64_t Bits(uint64_t v, int lo, int n) { return (v >> lo) & ((1ull << n) - 1); }

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool FeedbackPacket(const FeedbackRegs& r, uint8_t out[kFeedbackPacketSize]) {
  if ((r.extwrite & 1) == 0) return false;
  const uint64_t src = Bits(r.extbuf, 20, 2) == 1 ? r.dispfb2 : r.dispfb1;
  const uint64_t sbp = Bits(src, 0, 9) * 32;
  const uint64_t sbw = Bits(src, 9, 6);
  const uint64_t psm = Bits(src, 15, 5);
  const uint64_t dbx = Bits(src, 32, 11);
  const uint64_t dby = Bits(src, 43, 11);
  const uint64_t exbp = Bits(r.extbuf, 0, 14);
  const uint64_t exbw = Bits(r.extbuf, 14, 6);
  const uint64_t width = Bits(r.extdata, 32, 12) + 1;
  uint64_t height = Bits(r.extdata, 44, 11) + 1;
  if (Bits(r.extbuf, 22, 1) == 0) height *= 2;
  if (sbp == exbp || sbw == 0 || exbw == 0) return false;

  // GIF tag: NLOOP 4, EOP, PACKED, one descriptor A+D.
  const uint64_t tag_lo = 4ull | (1ull << 15) | (0ull << 58) | (1ull << 60);
  const uint64_t tag_hi = 0xE;
  const uint64_t bitbltbuf = (sbp & 0x3FFF) | (sbw << 16) | (psm << 24) | ((exbp & 0x3FFF) << 32) |
                             (exbw << 48) | (psm << 56);
  const uint64_t trxpos = dbx | (dby << 16);  // destination (0, 0), direction 0
  // The transfer size fields are 12 bits wide; a 4096 that does not fit wraps as on the GS.
  const uint64_t trxreg = (width & 0xFFF) | ((height & 0xFFF) << 32);
  const uint64_t words[10] = {tag_lo, tag_hi, bitbltbuf, 0x50, trxpos, 0x51, trxreg, 0x52, 2, 0x53};
  for (int i = 0; i < 10; ++i) Put64(out + 8 * i, words[i]);
  return true;
}

bool Behind(const PresentIn& in) {
  return static_cast<int32_t>(in.game_vsync - in.vsync) > 1 && in.vsyncs - in.last_present_vsync <= 3;
}

bool MayCompose(const PresentState& s, const PresentIn& in) {
  if (in.live != 0 && in.live != s.shown_live) return false;  // a native image still to be presented
  return in.menu_test || in.shot || !Behind(in);
}

bool DecidePresent(PresentState& s, const PresentIn& in) {
  const bool behind = Behind(in);
  const bool overlay = in.overlay != s.last_overlay;
  s.last_overlay = in.overlay;
  if (in.menu_open || in.menu_test) {
    s.last_live = 0;
    s.last_gs_changes = in.messages;
    // The open menu shows every vblank, except while the game is ahead: a present holds the
    // loop for as long as the device draws it, and the vblanks queued behind it carry the
    // menu's keys. Once caught up, the next present shows the menu as it is then.
    if (in.menu_open && !in.menu_test && behind) {
      ++s.skipped;
      s.pending = true;
      return false;
    }
    s.pending = false;
    s.shown_live = in.live;
    ++s.presented;
    return true;
  }
  if (in.changed || overlay) s.pending = true;
  if (in.live != 0) {
    // A new native image shows the messages so far; while the same one stays on offer, the
    // messages after it are not shown by it, and count once it goes.
    if (in.live != s.last_live) {
      s.last_live = in.live;
      s.last_gs_changes = in.messages;
      s.pending = true;
    }
  } else {
    s.last_live = 0;
    if (in.messages != s.last_gs_changes) s.pending = true;
    s.last_gs_changes = in.messages;
  }
  if (behind) {
    ++s.skipped;
    return false;
  }
  if (s.pending ? in.composing : in.due) {
    ++s.held;
    return false;
  }
  if (!s.pending) {
    ++s.repeats;
    return false;
  }
  s.pending = false;
  s.shown_live = in.live;
  ++s.presented;
  return true;
}

bool IdlePresent(PresentState& s, const IdleIn& in) {
  if (in.changed) {
    s.pending = true;
  } else if (!in.paused) {
    return false;  // what the device holds goes out with the next vblank
  }
  if (in.live != 0 && in.live != s.shown_live) {  // made after the vblank, or held at it
    s.last_live = in.live;
    s.last_gs_changes = in.messages;
    s.pending = true;
  }
  if (!s.pending || in.composing) return false;
  s.pending = false;
  s.shown_live = in.live;
  ++s.between;
  return true;
}

SsaaChange SsaaReapply(Ssaa& s, int setting_rate, bool setting_textures) {
  SsaaChange c;
  const bool allowed = setting_rate == 2 || setting_rate == 4 || setting_rate == 8 || setting_rate == 16;
  const int32_t rate = allowed ? setting_rate : 1;
  const int32_t tex = allowed && setting_textures ? 1 : 0;
  if ((rate != s.rate || tex != s.textures) && s.rate != -1) c.apply = true;
  c.rate = static_cast<uint32_t>(rate);
  c.textures = tex != 0;
  s.rate = rate;
  s.textures = tex;
  return c;
}

}  // namespace qvnvblank
