/*
 * Tests the GIF parser: tag encoding and decoding, the event sequence a Sink sees for hand-built
 * streams, and that the same events come out when a stream is fed in random pieces. Recorder turns
 * each Sink callback into one text line, so whole sequences compare with a single equality. Events
 * feeds a Stream to a fresh Path in one call. A Path keeps its state across Feed calls, which the
 * split feeding and the mid-tag state checks rely on. PackedToRegister is checked on its own for
 * how each PACKED descriptor becomes a register address and value.
 */
#include "gsmem/gif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gif_stream.h"

namespace {

// Records every event as text so whole event streams can be compared.
struct Recorder : qvngif::Sink {
  // One text line per callback, in call order, so comparing ev checks ordering as well as content.
  std::vector<std::string> ev;
  // When set, OnTag returns false for PACKED tags, and the parser then passes over their data
  // qwords without OnPacked or OnReg events; other FLG values are still accepted.
  bool skip_packed = false;
  bool OnTag(const qvngif::Tag& t) {
    ev.push_back("tag flg=" + std::to_string(t.flg) + " nloop=" + std::to_string(t.nloop) +
                 " nreg=" + std::to_string(t.nreg) + (t.pre ? " pre" : "") + (t.eop ? " eop" : ""));
    return !(skip_packed && t.flg == qvngif::kPacked);
  }
  // Records the descriptor and only the low 64 bits of the qword, so high words never appear in
  // PACKED events.
  void OnPacked(uint32_t d, const uint8_t* q) {
    ev.push_back("packed " + std::to_string(d) + " " + std::to_string(qvngif::Lo(q)));
  }
  void OnReg(uint32_t a, uint64_t v) { ev.push_back("reg " + std::to_string(a) + "=" + std::to_string(v)); }
  // Each qword of the run becomes its own line, so a run delivered in several Feed calls records
  // the same lines as one delivered whole.
  void OnImage(const uint8_t* q, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) ev.push_back("image " + std::to_string(qvngif::Lo(q + 16 * i)));
  }
};

using gsmem_test::Stream;

// Uses a fresh Path and one Feed call, so no parser state carries over from another case.
std::vector<std::string> Events(const Stream& s, bool skip_packed = false) {
  Recorder r;
  r.skip_packed = skip_packed;
  qvngif::Path p;
  qvngif::Feed(p, s.b.data(), s.qwords(), r);
  return r.ev;
}

TEST(Gif, TagFieldsRoundTrip) {
  uint8_t q[16];
  // Every field is at its top value so a field that overlaps or truncates a neighbour shows up;
  // NREG 0 is passed to check that it decodes as 16.
  qvngif::EncodeTag(q, 0x7FFF, true, true, 0x7FF, 3, 0, 0xFEDCBA9876543210ull);
  const qvngif::Tag t = qvngif::DecodeTag(q);
  EXPECT_EQ(t.nloop, 0x7FFFu);
  EXPECT_TRUE(t.eop);
  EXPECT_TRUE(t.pre);
  EXPECT_EQ(t.prim, 0x7FFu);
  EXPECT_EQ(t.flg, 3u);
  EXPECT_EQ(t.nreg, 16u);
  EXPECT_EQ(t.regs, 0xFEDCBA9876543210ull);
}

TEST(Gif, EventStreams) {
  struct Case {
    const char* name;
    Stream s;
    bool skip_packed;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  {  // NLOOP 0: the next qword is a tag again.
    Case c{"nloop0", {}, false, {}};
    c.s.Tag(0, 0, 1, 0x6);
    c.s.Tag(1, 0, 1, 0x6);
    c.s.Q(42, 0);
    c.want = {"tag flg=0 nloop=0 nreg=1", "tag flg=0 nloop=1 nreg=1", "packed 6 42"};
    cases.push_back(c);
  }
  {  // NREG 0 means 16 descriptors; A+D becomes a register write.
    Case c{"nreg16", {}, false, {}};
    // Descriptors are read from the low nibble up: 0xE123456789ABCDEF gives F, E, D, ... 1, then E
    // for the sixteenth, matching the d table below.
    c.s.Tag(1, 0, 0, 0xE123456789ABCDEFull);
    for (uint64_t i = 0; i < 16; ++i) c.s.Q(i, 0x50 + i);
    c.want.push_back("tag flg=0 nloop=1 nreg=16");
    const uint32_t d[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 14};
    for (uint64_t i = 0; i < 16; ++i) {
      // Descriptor 14 is A+D: the address comes from the high word (0x50 + i) and the value from
      // the low word (i); every other descriptor, 15 included, is reported as PACKED.
      if (d[i] == 14) c.want.push_back("reg " + std::to_string(0x50 + i) + "=" + std::to_string(i));
      else c.want.push_back("packed " + std::to_string(d[i]) + " " + std::to_string(i));
    }
    cases.push_back(c);
  }
  {  // REGLIST with an odd word count: 3 words in 2 qwords, the padding is not a write.
    Case c{"reglist-odd", {}, false, {}};
    c.s.Tag(3, 1, 1, 0x6);
    c.s.Q(1, 2);
    c.s.Q(3, 99);
    c.s.Tag(1, 1, 3, 0xFE6);  // descriptors 6, 14, 15: only 6 is a register
    // Three words in two qwords: 7 goes to register 6, 8 and 9 fall on descriptors 14 and 15,
    // which REGLIST does not write, and 10 is padding.
    c.s.Q(7, 8);
    c.s.Q(9, 10);
    c.want = {"tag flg=1 nloop=3 nreg=1", "reg 6=1", "reg 6=2", "reg 6=3", "tag flg=1 nloop=1 nreg=3",
              "reg 6=7"};
    cases.push_back(c);
  }
  {  // IMAGE and disabled FLG carry data; a declined PACKED tag's data is passed over.
    Case c{"image-skip", {}, true, {}};
    c.s.Tag(2, 2, 1, 0);
    c.s.Q(5, 0);
    c.s.Q(6, 0);
    // Declined because skip_packed is set, so qwords 7 and 8 give no events; the tag line itself
    // still shows pre.
    c.s.Tag(2, 0, 1, 0x6, true, false, 3);
    c.s.Q(7, 0);
    c.s.Q(8, 0);
    // FLG 3 carries data the way IMAGE does, so qword 9 becomes an image event.
    c.s.Tag(1, 3, 1, 0, false, true);
    c.s.Q(9, 0);
    c.want = {"tag flg=2 nloop=2 nreg=1", "image 5", "image 6", "tag flg=0 nloop=2 nreg=1 pre",
              "tag flg=3 nloop=1 nreg=1 eop", "image 9"};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Events(c.s, c.skip_packed), c.want) << c.name;
    // The same stream cut at random points gives the same events.
    std::mt19937 rng(1);
    for (int trial = 0; trial < 20; ++trial) {
      Recorder r;
      r.skip_packed = c.skip_packed;
      qvngif::Path p;
      size_t at = 0;
      while (at < c.s.qwords()) {
        // Even trials give pieces of 0 to 2 qwords, so Feed must accept an empty call; odd trials
        // give 1 to 3. Pieces can fall between a tag and its data.
        size_t n = std::min<size_t>(c.s.qwords() - at, rng() % 3 + (trial & 1));
        qvngif::Feed(p, c.s.b.data() + at * 16, n, r);
        at += n;
      }
      EXPECT_EQ(r.ev, c.want) << c.name << " split " << trial;
    }
  }
}

TEST(Gif, PathStateAndPacketEnd) {
  Stream s;
  // NLOOP 2 × NREG 3 = 6 words in 3 qwords; only the first data qword is fed here.
  s.Tag(2, 1, 3, 0x321, false, true);  // 6 words, 3 qwords
  s.Q(0, 0);
  qvngif::Path p;
  qvngif::Sink sink;
  qvngif::Feed(p, s.b.data(), s.qwords(), sink);
  // After one data qword, 2 of 6 words are used: 4 remain and the next descriptor is index 2 (2
  // mod 3).
  EXPECT_EQ(p.left, 2u);
  EXPECT_EQ(p.words, 4u);
  EXPECT_EQ(p.reg_index, 2u);
  EXPECT_EQ(qvngif::Next(p), qvngif::Kind::kReglist);
  EXPECT_FALSE(qvngif::AtPacketEnd(p));
  s.b.clear();
  s.Q(0, 0);
  s.Q(0, 0);
  // The two remaining qwords finish the tag; since it set EOP, the path now sits at a packet end
  // and expects a tag.
  qvngif::Feed(p, s.b.data(), s.qwords(), sink);
  EXPECT_TRUE(qvngif::AtPacketEnd(p));
  EXPECT_EQ(qvngif::Next(p), qvngif::Kind::kTag);
}

TEST(Gif, PackedToRegister) {
  struct Case {
    uint32_t desc;
    uint64_t lo, hi;
    bool ok;
    uint32_t addr;
    uint64_t value;
  };
  const uint32_t q = 0x3F800000;  // the Q an earlier ST set
  const Case cases[] = {
      {0x0, 0xFFFFFFFF, 0, true, 0x00, 0x7FF},
      {0x1, 0x000000BB000000AAull, 0x000000DD000000CCull, true, 0x01, 0x3F800000DDCCBBAAull},
      {0x3, 0x0000ABCD00001234ull, 0, true, 0x03, (0x2BCDull << 16) | 0x1234},
      {0x4, 0x0000222200001111ull, 0x00000AB001234560ull, true, 0x04, 0xAB12345622221111ull},
      {0x4, 0x0000222200001111ull, 0x0000800000000000ull, true, 0x0C, 0x0000000022221111ull},
      {0x5, 0x0000222200001111ull, 0x00000000DEADBEEFull, true, 0x05, 0xDEADBEEF22221111ull},
      {0x5, 0, 0x0000800000000001ull, true, 0x0D, 0x0000000100000000ull},
      {0xA, 0, 0x00000FF000000000ull, true, 0x0A, 0xFF00000000000000ull},
      {0x6, 0x123456789ull, 5, true, 0x06, 0x123456789ull},
      {0xE, 77, 0x153, true, 0x53, 77},
      {0xB, 1, 1, false, 0, 0},
      {0xF, 1, 1, false, 0, 0},
  };
  // Tracing desc 4 with hi 0x00000AB001234560: Z is bits 4 to 27 of the high word (0x123456) and F
  // is hi >> 36 (0xAB). Bit 47 of hi moves XYZF2 to address 0x0C and XYZ2 to 0x0D. Descriptors 0xB
  // and 0xF must report no register.
  for (const Case& c : cases) {
    uint8_t qw[16];
    std::memcpy(qw, &c.lo, 8);
    std::memcpy(qw + 8, &c.hi, 8);
    // qq starts at the earlier ST's Q, which RGBAQ (desc 1) places in the top 32 bits, as
    // 0x3F800000DDCCBBAA shows.
    uint32_t qq = q, addr = 0;
    uint64_t value = 0;
    ASSERT_EQ(qvngif::PackedToRegister(c.desc, qw, &qq, &addr, &value), c.ok) << c.desc;
    if (!c.ok) continue;
    EXPECT_EQ(addr, c.addr) << c.desc;
    EXPECT_EQ(value, c.value) << c.desc;
  }
  // ST sets the Q that the next RGBAQ carries.
  uint8_t st[16] = {};
  const uint32_t qbits = 0x40000000;
  // ST takes its Q from the low 32 bits of the high word.
  std::memcpy(st + 8, &qbits, 4);
  uint32_t qq = 0, addr;
  uint64_t value;
  ASSERT_TRUE(qvngif::PackedToRegister(0x2, st, &qq, &addr, &value));
  EXPECT_EQ(qq, qbits);
}

}  // namespace
