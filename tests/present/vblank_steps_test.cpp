#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "shell/vblank.h"

using namespace qvnvblank;

namespace {

uint64_t Word(const uint8_t* p, int i) {
  uint64_t v;
  std::memcpy(&v, p + 8 * i, 8);
  return v;
}

uint64_t Dispfb(uint64_t fbp, uint64_t fbw, uint64_t psm, uint64_t dbx, uint64_t dby) {
  return fbp | (fbw << 9) | (psm << 15) | (dbx << 32) | (dby << 43);
}

}  // namespace

TEST(FeedbackWrite, PacketByteForByte) {
  FeedbackRegs r;
  r.extwrite = 1;
  r.dispfb1 = Dispfb(0x50, 8, 0x02, 5, 7);
  r.dispfb2 = Dispfb(0x10, 10, 0x00, 0, 0);
  r.extbuf = 0x1000 | (8ull << 14) | (0ull << 20) | (1ull << 22);  // EXBP, EXBW, FBIN 0, WFFMD 1
  r.extdata = (511ull << 32) | (223ull << 44);
  uint8_t p[kFeedbackPacketSize];
  ASSERT_TRUE(FeedbackPacket(r, p));
  const uint8_t expect[kFeedbackPacketSize] = {
      // GIF tag: NLOOP 4, EOP, PACKED, NREG 1; REGS = A+D
      0x04, 0x80, 0, 0, 0, 0, 0, 0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0,
      // BITBLTBUF: SBP 0xA00, SBW 8, SPSM 2, DBP 0x1000, DBW 8, DPSM 2
      0x00, 0x0A, 0x08, 0x02, 0x00, 0x10, 0x08, 0x02, 0x50, 0, 0, 0, 0, 0, 0, 0,
      // TRXPOS: SSAX 5, SSAY 7
      0x05, 0, 0x07, 0, 0, 0, 0, 0, 0x51, 0, 0, 0, 0, 0, 0, 0,
      // TRXREG: RRW 512, RRH 224
      0x00, 0x02, 0, 0, 0xE0, 0, 0, 0, 0x52, 0, 0, 0, 0, 0, 0, 0,
      // TRXDIR: local to local
      0x02, 0, 0, 0, 0, 0, 0, 0, 0x53, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(std::memcmp(p, expect, sizeof(expect)), 0);
}

TEST(FeedbackWrite, SourceHeightAndSkips) {
  FeedbackRegs base;
  base.extwrite = 1;
  base.dispfb1 = Dispfb(0x50, 8, 0, 0, 0);
  base.dispfb2 = Dispfb(0x20, 4, 0x0A, 3, 9);
  base.extbuf = 0x1000 | (8ull << 14);
  base.extdata = (99ull << 32) | (99ull << 44);
  uint8_t p[kFeedbackPacketSize];

  FeedbackRegs r = base;
  r.extbuf |= 1ull << 20;  // FBIN 1 reads circuit 2
  ASSERT_TRUE(FeedbackPacket(r, p));
  EXPECT_EQ(Word(p, 2), 0x400ull | (4ull << 16) | (0x0Aull << 24) | (0x1000ull << 32) | (8ull << 48) | (0x0Aull << 56));
  EXPECT_EQ(Word(p, 4), 3ull | (9ull << 16));
  EXPECT_EQ(Word(p, 6), 100ull | (200ull << 32));  // WFFMD 0 doubles the height

  struct Skip {
    const char* what;
    FeedbackRegs r;
  } skips[] = {
      {"EXTWRITE clear", [&] { auto x = base; x.extwrite = 2; return x; }()},
      {"destination is the source", [&] { auto x = base; x.extbuf = (x.extbuf & ~0x3FFFull) | 0xA00; return x; }()},
      {"source width 0", [&] { auto x = base; x.dispfb1 = Dispfb(0x50, 0, 0, 0, 0); return x; }()},
      {"EXBW 0", [&] { auto x = base; x.extbuf &= ~(0x3Full << 14); return x; }()},
  };
  for (const Skip& s : skips) EXPECT_FALSE(FeedbackPacket(s.r, p)) << s.what;
}

TEST(PresentDecision, Table) {
  // Each step runs on the state the previous step left. compose (when not -1): whether the
  // native step, asked before the decision, may make this vblank's composite.
  struct Step {
    const char* what;
    PresentIn in;
    bool present;
    uint64_t repeats, skipped;
    int compose = -1;
  };
  const Step steps[] = {
      {"a message arrived", {false, false, 0, 5, 10, 10, 0, 0}, true, 0, 0, 1},
      {"only a vblank since", {false, false, 0, 5, 11, 11, 1, 0}, false, 1, 0},
      {"menu open presents anyway", {true, false, 0, 5, 12, 12, 2, 0}, true, 1, 0},
      {"menu test presents", {false, true, 0, 5, 13, 13, 3, 2}, true, 1, 0},
      {"game two ahead, last present 1 ago", {false, false, 0, 6, 16, 14, 4, 3}, false, 1, 1, 0},
      {"game ahead, last present 4 ago", {false, false, 0, 7, 17, 15, 7, 3}, true, 1, 1, 1},
      {"new native image", {false, false, 42, 7, 16, 16, 8, 7}, true, 1, 1},
      {"same native image after new messages", {false, false, 42, 9, 17, 17, 9, 8}, false, 2, 1},
      {"same native image long after", {false, false, 42, 9, 18, 18, 100, 8}, false, 3, 1},
      {"new native image while behind", {false, false, 43, 9, 30, 18, 101, 100}, false, 3, 2},
      {"that image once the game is no longer ahead: it waited", {false, false, 43, 9, 19, 19, 102, 100}, true, 3, 2},
      {"that image again: already shown", {false, false, 43, 9, 20, 20, 103, 102}, false, 4, 2},
      {"native image gone, nothing new", {false, false, 0, 9, 20, 20, 103, 102}, false, 5, 2},
      {"menu resets the seen image", {true, false, 43, 9, 21, 21, 104, 102}, true, 5, 2},
      {"the same image after the menu", {false, false, 43, 9, 22, 22, 105, 104}, true, 5, 2},
      {"game far behind us is not ahead", {false, false, 0, 10, 5, 100, 106, 105}, true, 5, 2},
      // The game two ahead, drawing before every vblank; then it catches up sending only vblanks.
      {"drawn while ahead", {false, false, 0, 11, 109, 107, 107, 106}, false, 5, 3},
      {"drawn again while ahead", {false, false, 0, 12, 110, 108, 108, 106}, false, 5, 4},
      {"caught up, nothing new: the waiting picture", {false, false, 0, 12, 109, 109, 109, 106}, true, 5, 4},
      {"caught up, still nothing new", {false, false, 0, 12, 110, 110, 110, 109}, false, 6, 4},
      {"native image new while ahead", {false, false, 44, 12, 113, 111, 111, 109}, false, 6, 5},
      {"same native image, caught up: the waiting image", {false, false, 44, 12, 112, 112, 112, 109}, true, 6, 5},
      // A change without a GS message (aspect, scaling, window size, menu closed).
      {"changed view", {false, false, 0, 12, 113, 113, 113, 112, true}, true, 6, 5},
      {"after the change", {false, false, 0, 12, 114, 114, 114, 113}, false, 7, 5},
      {"changed view while ahead", {false, false, 0, 12, 117, 115, 115, 113, true}, false, 7, 6},
      {"caught up: the changed view", {false, false, 0, 12, 116, 116, 116, 113}, true, 7, 6},
      {"changed view with the native image", {false, false, 44, 12, 117, 117, 117, 116, true}, true, 7, 6},
      {"the native image once more", {false, false, 44, 12, 118, 118, 118, 117}, false, 8, 6},
      // What the overlay draws changed (a menu closed from its own frame, the performance
      // overlay, a rebuilt-UI panel) while the picture stands still.
      {"overlay changed", {false, false, 0, 12, 119, 119, 119, 118, false, 1}, true, 8, 6},
      {"overlay as before", {false, false, 0, 12, 120, 120, 120, 119, false, 1}, false, 9, 6},
      {"overlay changed with the same native image", {false, false, 44, 12, 121, 121, 121, 119, false, 2}, true, 9, 6},
      {"overlay changed while ahead", {false, false, 0, 12, 124, 122, 122, 121, false, 3}, false, 9, 7},
      {"caught up: the changed overlay", {false, false, 0, 12, 123, 123, 123, 121, false, 3}, true, 9, 7},
      {"overlay changed with the menu open", {true, false, 0, 12, 124, 124, 124, 123, false, 4}, true, 9, 7},
      {"closed: only the view changed", {false, false, 0, 12, 125, 125, 125, 124, true, 4}, true, 9, 7},
      {"the frame after the close draws nothing", {false, false, 0, 12, 126, 126, 126, 125, false, 5}, true, 9, 7},
      // The native composite: none on a vblank that is not presented; a new one is held
      // back while the device still makes it, and none is begun while the last one waits
      // for its present (the present would wait for the new one on the device).
      {"game two ahead: no composite", {false, false, 0, 12, 129, 127, 127, 126, false, 5}, false, 9, 8, 0},
      {"a screenshot while ahead: a composite for it", {false, false, 0, 12, 130, 128, 128, 126, false, 5, true}, false,
       9, 9, 1},
      {"the menu open, the game ahead, nothing presented for four vblanks: a composite",
       {true, false, 0, 12, 131, 129, 129, 125, false, 5}, true, 9, 9, 1},
      {"caught up: a composite", {false, false, 0, 12, 130, 130, 130, 129, false, 5}, false, 10, 9, 1},
      {"that composite still on the device: held", {false, false, 45, 12, 131, 131, 131, 129, false, 5, false, true},
       false, 10, 9, 0},
      {"still on the device, a GS message too: held", {false, false, 45, 13, 132, 132, 132, 129, false, 5, false, true},
       false, 10, 9, 0},
      {"done: presented, no new composite before it", {false, false, 45, 13, 133, 133, 133, 129, false, 5}, true, 10,
       9, 0},
      {"presented: the next may be made", {false, false, 45, 13, 134, 134, 134, 133, false, 5}, false, 11, 9, 1},
      {"ahead, the device busy: held back behind the game", {false, false, 46, 13, 137, 135, 135, 133, false, 5,
       false, true}, false, 11, 10, 0},
      {"ahead, nothing presented for four vblanks: done and shown", {false, false, 46, 13, 140, 136, 138, 133, false,
       5}, true, 11, 10, 0},
      {"the menu presents while the device is busy", {true, false, 47, 13, 141, 141, 141, 138, false, 5, false, true},
       true, 11, 10, 0},
      {"with the menu still open the next may be made", {true, false, 47, 13, 142, 142, 142, 141, false, 5}, true, 11,
       10, 1},
      // GS messages the native image on offer does not show (its composite came before
      // them): once it goes, the GS picture is new.
      {"a new native image", {false, false, 48, 13, 143, 143, 143, 142, false, 5}, true, 11, 10},
      {"GS messages, the same native image", {false, false, 48, 15, 144, 144, 144, 143, false, 5}, false, 12, 10},
      {"the image gone: the GS picture with them", {false, false, 0, 15, 145, 145, 145, 143, false, 5}, true, 12, 10},
      {"nothing new since", {false, false, 0, 15, 146, 146, 146, 145, false, 5}, false, 13, 10},
      // The open menu while the game is ahead: no composite and no present until the loop
      // has caught up, at the latest on the fourth vblank.
      {"menu open, game three ahead, last present 1 ago", {true, false, 0, 15, 150, 147, 147, 146, false, 5}, false,
       13, 11, 0},
      {"menu open, still ahead, last present 4 ago", {true, false, 0, 15, 151, 148, 150, 146, false, 5}, true, 13, 11,
       1},
      {"menu open, caught up", {true, false, 0, 15, 149, 149, 151, 150, false, 5}, true, 13, 11, 1},
      {"menu test while ahead presents", {false, true, 0, 15, 160, 150, 152, 151, false, 5}, true, 13, 11, 1},
      // A composite due but not made (the device busy with the last one): its vblank is
      // held for the device, not a repeat, whatever else came with it.
      {"a new native image", {false, false, 49, 15, 161, 161, 161, 160, false, 5}, true, 13, 11},
      {"new batches, the device busy: the composite left due",
       {false, false, 49, 16, 162, 162, 162, 161, false, 5, false, true, true}, false, 13, 11},
      {"nothing new, the composite still due", {false, false, 49, 16, 163, 163, 163, 161, false, 5, false, false, true},
       false, 13, 11},
      {"nothing new, nothing due", {false, false, 49, 16, 164, 164, 164, 161, false, 5}, false, 14, 11},
  };
  PresentState s;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.compose >= 0) {
      EXPECT_EQ(MayCompose(s, st.in), st.compose != 0);
    }
    EXPECT_EQ(DecidePresent(s, st.in), st.present);
    EXPECT_EQ(s.repeats, st.repeats);
    EXPECT_EQ(s.skipped, st.skipped);
  }
  EXPECT_EQ(s.held, 4u);
  // Every vblank counts once.
  EXPECT_EQ(s.presented + s.held + s.repeats + s.skipped, std::size(steps));
  EXPECT_EQ(s.between, 0u);
}

// Between vblanks: once the game paused (no vblank for a while), a picture held while the
// device was busy goes out once it is done, and a native image made after the vblank once
// made; before that they wait for the next vblank. A changed view (the window uncovered or
// resized) shows the same picture again at once. Nothing else presents, and such presents
// count apart.
TEST(PresentDecision, BetweenVblanks) {
  PresentState s;
  // A vblank with a new picture whose composite is still on the device: held.
  ASSERT_FALSE(DecidePresent(s, {false, false, 50, 3, 10, 10, 10, 9, false, 0, false, true}));
  struct Step {
    const char* what;
    IdleIn in;  // changed, paused, live, messages, composing
    bool present;
  };
  const Step steps[] = {
      {"the device done, but the next vblank may come yet", {false, false, 50, 3, false}, false},
      {"paused, the device still busy", {false, true, 50, 3, true}, false},
      {"paused, the device done: the held picture", {false, true, 50, 3, false}, true},
      {"nothing new", {false, true, 50, 3, false}, false},
      {"a composite made after the vblank, on the device", {false, true, 51, 3, true}, false},
      {"done: its picture", {false, true, 51, 3, false}, true},
      {"the window uncovered: the same picture again", {true, true, 51, 3, false}, true},
      {"nothing new", {false, true, 51, 3, false}, false},
      {"resized before the pause: at once", {true, false, 51, 3, false}, true},
      {"resized while a composite is on the device: once it is done", {true, true, 51, 3, true}, false},
      {"done", {false, true, 51, 3, false}, true},
  };
  uint64_t presents = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const bool p = IdlePresent(s, st.in);
    EXPECT_EQ(p, st.present);
    presents += p;
  }
  EXPECT_EQ(s.between, presents);
  EXPECT_EQ(s.presented + s.held + s.repeats + s.skipped, 1u) << "presents between vblanks count apart";
  // The next vblank finds nothing new: a repeat (the picture already went out).
  EXPECT_FALSE(DecidePresent(s, {false, false, 51, 3, 11, 11, 11, 10, false, 0}));
  EXPECT_EQ(s.repeats, 1u);
}

TEST(Ssaa, LiveReapply) {
  struct Step {
    int rate;
    bool tex;
    bool apply;
    uint32_t set_rate;
    bool set_tex;
  } steps[] = {
      {4, true, false, 4, true},    // first vblank only records
      {4, true, false, 4, true},
      {3, true, true, 1, false},    // not an allowed rate: 1x, textures off
      {1, false, false, 1, false},  // already 1x
      {4, false, true, 4, false},
      {4, true, true, 4, true},
      {16, true, true, 16, true},
  };
  Ssaa s;
  for (const Step& st : steps) {
    SsaaChange c = SsaaReapply(s, st.rate, st.tex);
    EXPECT_EQ(c.apply, st.apply) << st.rate;
    EXPECT_EQ(c.rate, st.set_rate);
    EXPECT_EQ(c.textures, st.set_tex);
  }
}
