// The raw frame stream's producer on synthetic GS memory images, and its writer thread on
// a FIFO.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gsmem/gs_memory.h"
#include "shell/stream.h"

namespace gs = ps2host::gs;
using qvngs::PrivRegisterState;
using qvnstream::Display;

namespace {

uint64_t DispFb(uint32_t fbp, uint32_t fbw, uint32_t psm, uint32_t x, uint32_t y) {
  return uint64_t(fbp) | uint64_t(fbw) << 9 | uint64_t(psm) << 15 | uint64_t(x) << 32 | uint64_t(y) << 43;
}

}  // namespace

TEST(StreamSelect, DisplayedBuffer) {
  const uint64_t fb1 = DispFb(3, 4, gs::PSMCT16, 10, 20);
  const uint64_t fb2 = DispFb(7, 10, gs::PSMCT24, 1, 2);
  struct Case {
    const char* what;
    uint64_t pmode, dispfb1, display1, dispfb2;
    Display want;
  } cases[] = {
      {"circuit 2 alone", 2, fb1, 1, fb2, {7 * 32, 10, gs::PSMCT24, 1, 2}},
      {"circuit 1", 1, fb1, 1, fb2, {3 * 32, 4, gs::PSMCT16, 10, 20}},
      {"both circuits", 3, fb1, 0, fb2, {3 * 32, 4, gs::PSMCT16, 10, 20}},
      {"DISPFB1 zero, DISPLAY1 set", 1, 0, 0x1234, fb2, {0, 8, gs::PSMCT32, 0, 0}},
      {"DISPFB1 and DISPLAY1 zero", 1, 0, 0, fb2, {7 * 32, 10, gs::PSMCT24, 1, 2}},
      {"width 0 is 512 pixels", 1, DispFb(1, 0, 0, 0, 0), 0, 0, {32, 8, 0, 0, 0}},
      {"all fields at their ends", 1, DispFb(0x1FF, 0x3F, 0x1F, 0x7FF, 0x7FF) | (uint64_t(1) << 63), 0, 0,
       {0x1FF * 32, 0x3F, 0x1F, 0x7FF, 0x7FF}},
  };
  for (const Case& c : cases) {
    PrivRegisterState regs{};
    regs[PrivRegisterState::PMODE] = c.pmode;
    regs[PrivRegisterState::DISPFB1] = c.dispfb1;
    regs[PrivRegisterState::DISPLAY1] = c.display1;
    regs[PrivRegisterState::DISPFB2] = c.dispfb2;
    Display d = qvnstream::Select(regs);
    EXPECT_EQ(d.base, c.want.base) << c.what;
    EXPECT_EQ(d.width, c.want.width) << c.what;
    EXPECT_EQ(d.psm, c.want.psm) << c.what;
    EXPECT_EQ(d.x, c.want.x) << c.what;
    EXPECT_EQ(d.y, c.want.y) << c.what;
  }
}

TEST(StreamConvert, ColourBuffers) {
  struct Case {
    uint32_t psm;
    uint32_t base, width, ox, oy;
  } cases[] = {
      {gs::PSMCT32, 0, 8, 0, 0},
      {gs::PSMCT24, 0x800, 10, 3, 5},
      {gs::PSMCT16, 0x1000, 8, 0, 0},
      {gs::PSMCT16S, 0x20, 9, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.psm);
    gs::Memory mem;
    bool sixteen = c.psm == gs::PSMCT16 || c.psm == gs::PSMCT16S;
    auto value = [&](uint32_t x, uint32_t y) -> uint32_t {
      uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ 0x5A3C96E1u;
      return sixteen ? (v & 0xFFFF) : c.psm == gs::PSMCT24 ? (v & 0xFFFFFF) : v;
    };
    for (uint32_t y = 0; y < 448; y++)
      for (uint32_t x = 0; x < 512; x++) mem.Write(c.base, c.width, c.ox + x, c.oy + y, c.psm, value(x, y));
    std::vector<uint8_t> rgb(qvnstream::kFrameBytes);
    qvnstream::Convert(mem.data(), Display{c.base, c.width, c.psm, c.ox, c.oy}, rgb.data());
    int bad = 0;
    for (uint32_t y = 0; y < 448 && bad < 5; y++)
      for (uint32_t x = 0; x < 512 && bad < 5; x++) {
        uint32_t v = value(x, y);
        uint8_t want[3];
        if (sixteen) {
          want[0] = uint8_t((v & 0x1F) << 3);
          want[1] = uint8_t(((v >> 5) & 0x1F) << 3);
          want[2] = uint8_t(((v >> 10) & 0x1F) << 3);
        } else {
          want[0] = uint8_t(v), want[1] = uint8_t(v >> 8), want[2] = uint8_t(v >> 16);
        }
        const uint8_t* got = &rgb[(size_t(y) * 512 + x) * 3];
        if (std::memcmp(got, want, 3) != 0) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          bad++;
        }
      }
  }
}

// Whatever base, width and storage mode the registers hold, reads stay inside the image:
// the image ends right before an inaccessible page.
TEST(StreamConvert, ReadsStayInsideTheImage) {
  long page = sysconf(_SC_PAGESIZE);
  void* m = mmap(nullptr, 0x400000 + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  uint8_t* img = static_cast<uint8_t*>(m);
  ASSERT_EQ(mprotect(img + 0x400000, page, PROT_NONE), 0);
  std::memset(img, 0x11, 0x400000);
  std::vector<uint8_t> rgb(qvnstream::kFrameBytes);
  const uint32_t modes[] = {0, 1, 2, 10, 19, 20, 27, 36, 44, 48, 49, 50, 58, 31, 7};
  for (uint32_t psm : modes)
    for (uint32_t base : {0x3FE0u, 0x3FFFu, 0x1FFu * 32})
      for (uint32_t width : {1u, 8u, 63u}) {
        rgb.assign(rgb.size(), 0);
        qvnstream::Convert(img, Display{base, width, psm, 0x7FF, 0x7FF}, rgb.data());
        bool sixteen = psm == 2 || psm == 10;
        uint8_t want = sixteen ? 0x88 : 0x11;  // 0x1111 as 5-bit channels: 0x11, 0x08, 0x04
        EXPECT_EQ(rgb[0], want) << psm;
        EXPECT_EQ(rgb[rgb.size() - 3], want) << psm;
      }
  munmap(m, 0x400000 + page);
}

// The writer on a FIFO: without a reader frames are dropped and nothing blocks; once a
// reader opens, whole frames arrive in the order they were posted, also for readers that
// follow one another.
TEST(StreamWriter, FifoDropsThenDeliversWholeFrames) {
  signal(SIGPIPE, SIG_IGN);  // as qvn-gpu does: the reader may close while a frame is written
  char dir[] = "/tmp/qvnstream.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  qvngs::GSInterface gsi;
  ASSERT_TRUE(gsi.init(nullptr, qvngs::GSOptions{}));
  PrivRegisterState& regs = gsi.get_priv_register_state();
  regs[PrivRegisterState::PMODE] = 1;
  regs[PrivRegisterState::DISPFB1] = DispFb(0, 8, gs::PSMCT32, 0, 0);
  gs::Memory& mem = gsi.memory();
  for (uint32_t y = 0; y < 448; y++)
    for (uint32_t x = 0; x < 512; x++) mem.Write(0, 8, x, y, gs::PSMCT32, (x & 0xFF) | (y & 0xFF) << 8 | 0x40 << 16);

  qvnstream::Start(path);
  ASSERT_TRUE(qvnstream::Active());
  for (int i = 0; i < 50; i++) {  // no reader: every frame is dropped, none blocks
    mem.Write(0, 8, 0, 0, gs::PSMCT32, 0x400000);
    qvnstream::Frame(gsi);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Opens a reader, posts frames (the first pixel counts them) until `frames` whole frames
  // were read, closes the reader and checks them: in order, each one whole.
  uint32_t k = 0;
  int last = -1;  // the last frame posted before a reader opened may still come first
  auto session = [&](size_t frames) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const size_t want = frames * qvnstream::kFrameBytes;
    std::vector<uint8_t> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::vector<uint8_t> buf(65536);
      int eofs = 0;
      while (got.size() < want) {
        ssize_t n = read(fd, buf.data(), std::min(buf.size(), want - got.size()));
        if (n < 0 || (n == 0 && ++eofs > 2000)) break;
        if (n == 0) {  // no writer has it open yet
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      done = true;
    });
    for (int i = 0; !done && i < 20000; i++) {
      mem.Write(0, 8, 0, 0, gs::PSMCT32, ++k & 0xFFFF);
      qvnstream::Frame(gsi);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    close(fd);  // possibly in the middle of the writer's next frame
    ASSERT_EQ(got.size(), want);
    for (size_t f = 0; f < frames; f++) {
      const uint8_t* fr = &got[f * qvnstream::kFrameBytes];
      int n = fr[0] | fr[1] << 8;
      EXPECT_GT(n, last) << "frame " << f;  // later frames only, in order
      last = n;
      for (uint32_t y = 0; y < 448; y += 37)
        for (uint32_t x = 1; x < 512; x += 29) {
          const uint8_t* px = fr + (size_t(y) * 512 + x) * 3;
          ASSERT_EQ(px[0], x & 0xFF);
          ASSERT_EQ(px[1], y & 0xFF);
          ASSERT_EQ(px[2], 0x40);
        }
    }
  };
  session(3);
  // A reader that stopped at the end of a frame leaves the start of the writer's next frame
  // in the FIFO; whether the next reader opens before or after the writer notices, it gets
  // whole frames from their start. Each reader opens right after the last one closed.
  for (int i = 0; i < 8; i++) session(2);
  unlink(path.c_str());
  rmdir(dir);
}
