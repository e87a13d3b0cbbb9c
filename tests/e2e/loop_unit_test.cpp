// The message loop's pure rules: the command line, the PMODE rewrite and the bounds a
// message must keep inside the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shell/loop.h"

TEST(LoopArgs, DescriptorAndStream) {
  struct Case {
    std::vector<const char*> argv;
    int fd;
    const char* stream;
  } cases[] = {
      {{"qvn-gpu"}, 3, ""},
      {{"qvn-gpu", "7"}, 7, ""},
      {{"qvn-gpu", "7", "12"}, 12, ""},
      {{"qvn-gpu", "abc"}, 0, ""},
      {{"qvn-gpu", "--stream="}, 3, ""},
      {{"qvn-gpu", "--stream=/a", "5", "--stream=/b/c"}, 5, "/b/c"},
      {{"qvn-gpu", "--stream"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    qvnloop::Args a = qvnloop::ParseArgs(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(a.fd, c.fd) << c.argv.back();
    EXPECT_EQ(a.stream, c.stream) << c.argv.back();
  }
}

TEST(LoopPmode, Rewrite) {
  struct Case {
    uint64_t in;
    bool raw;
    uint64_t out;
  } cases[] = {
      {0x1, false, 0xFF21},
      {0x3, false, 0xFF21},
      {0x2, false, 0x2},                  // circuit 2 alone stays
      {0x0, false, 0xFF21},
      {0x1, true, 0x1},                   // raw: unchanged
      {0xFF21, false, 0xFF21},            // already its own rewrite
      {0x1C, false, 0xFF3D},              // CRTMD kept
      {0xE0 | 0x8000 | 0x1, false, 0xFF21},  // AMOD, SLBG, MMOD and ALP replaced
      {0x123400000001ull, false, 0x12340000FF21ull},  // upper bits kept (64-bit mask)
      {0xFFFFFFFF00000001ull, false, 0xFFFFFFFF0000FF21ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvnloop::PmodeRewrite(c.in, c.raw), c.out) << std::hex << c.in;
}

TEST(LoopBounds, MessageSpan) {
  const uint32_t end = kRingSize;
  struct Case {
    const char* what;
    uint32_t p, w;
    GpuMsg m;
    uint64_t span;
  } cases[] = {
      {"plain", 0, 48, {MsgGif, 32, 3, 0}, 48},
      {"ends at the ring's end", end - 48, end, {MsgGif, 32, 3, 0}, 48},
      {"wrap skips the rest", end - 64, end + 16, {MsgWrap, 0, 0, 0}, 64},
      {"wrap at the last header slot", end - 16, end, {MsgWrap, 0, 0, 0}, 16},
      {"wrap with the skip unpublished", end - 64, end - 48, {MsgWrap, 0, 0, 0}, 0},
      {"ends at 2^32", 0xFFFFFFD0u, 0, {MsgGif, 32, 3, 0}, 48},
      {"wrap with the write position past 2^32", 0xFFFFFFF0u, 0x20u, {MsgWrap, 0, 0, 0}, 16},
      {"header across the end", end - 8, end + 8, {MsgWrap, 0, 0, 0}, 0},
      {"payload across the end", end - 32, end + 64, {MsgGif, 64, 3, 0}, 0},
      {"payload past the write position", 0, 40, {MsgGif, 32, 3, 0}, 0},
      {"size near 2^32", 0, 64, {MsgPrivReg, 0xFFFFFFF8u, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qvnloop::MessageSpan(c.p, c.w, c.m), c.span) << c.what;
}

// The write position as the loop takes it: one that implies more bytes than the ring holds
// is read once more (a store caught half-written), and still so, the channel is broken.
TEST(LoopBounds, WritePositionBeyondTheRing) {
  struct Case {
    const char* what;
    uint32_t p;
    std::vector<uint32_t> reads;  // what the word holds at each read
    uint32_t w;
    bool broken;
    size_t loads;
  } cases[] = {
      {"empty", 100, {100}, 100, false, 1},
      {"a message", 100, {148}, 148, false, 1},
      {"a full ring", 100, {100 + kRingSize}, 100 + kRingSize, false, 1},
      {"across 2^32", 0xFFFFFFF0u, {0x20}, 0x20, false, 1},
      {"one byte more than the ring", 100, {101 + kRingSize, 101 + kRingSize}, 101 + kRingSize, true, 2},
      {"behind the read position", 0x5000, {0x4FF0, 0x4FF0}, 0x4FF0, true, 2},
      {"caught half-written, then whole", 0x0000FFF0u, {0x00000010u, 0x00010010u}, 0x00010010u, false, 2},
  };
  for (const Case& c : cases) {
    struct Script {
      const std::vector<uint32_t>* reads;
      size_t n = 0;
    } script{&c.reads};
    auto load = [](void* ctx) {
      Script& s = *static_cast<Script*>(ctx);
      const uint32_t v = (*s.reads)[std::min(s.n, s.reads->size() - 1)];
      ++s.n;
      return v;
    };
    bool broken = !c.broken;
    EXPECT_EQ(qvnloop::WritePosition(c.p, load, &script, &broken), c.w) << c.what;
    EXPECT_EQ(broken, c.broken) << c.what;
    EXPECT_EQ(script.n, c.loads) << c.what;
  }
}

TEST(LoopFlush, Cadence) {
  struct Case {
    const char* what;
    uint64_t kb;
    std::vector<uint32_t> sizes;
    std::vector<bool> flushes;
  } cases[] = {
      {"600 KiB packets flush every time", 512, {600 << 10, 600 << 10, 600 << 10}, {true, true, true}},
      {"the counter restarts at 0, not at the excess", 512, {300 << 10, 300 << 10, 300 << 10, 300 << 10},
       {false, true, false, true}},
      {"exactly the threshold", 1, {1000, 24, 1024}, {false, true, true}},
      {"0 never flushes", 0, {600 << 10, 600 << 10}, {false, false}},
  };
  for (const Case& c : cases) {
    uint64_t since = 0;
    for (size_t i = 0; i < c.sizes.size(); i++)
      EXPECT_EQ(qvnloop::FlushDue(&since, c.kb, c.sizes[i]), c.flushes[i]) << c.what << " #" << i;
  }
}

// A setup request the screen cannot show is answered "no window", never as the user's
// quit: also with a window when the overlay renderer failed.
TEST(LoopSetup, UnshownScreenIsNoWindow) {
  EXPECT_STREQ(qvnloop::SetupUnshown(false, true), "no window (headless)");
  EXPECT_STREQ(qvnloop::SetupUnshown(false, false), "no window (headless)");
  EXPECT_STREQ(qvnloop::SetupUnshown(true, false), "no overlay renderer to show the setup screen with");
  EXPECT_EQ(qvnloop::SetupUnshown(true, true), nullptr);
}
