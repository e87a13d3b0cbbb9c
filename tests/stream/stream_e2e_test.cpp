// The raw frame stream of the real qvn-gpu: a picture uploaded by GIF packets arrives
// byte-exact; the stream path is never created nor truncated.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "channel/seqword.h"
#include "peer/gif.h"
#include "peer/peer.h"

using qvnpeer::GifPacket;
using qvnpeer::Options;
using qvnpeer::Peer;

namespace {

constexpr size_t kFrame = 512 * 448 * 3;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qvnstream.XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A 512 x 448 picture as 32-bit GS pixels, and the stream's RGB bytes of it.
std::vector<uint32_t> Picture() {
  std::vector<uint32_t> px(512 * 448);
  for (uint32_t y = 0; y < 448; y++)
    for (uint32_t x = 0; x < 512; x++)
      px[y * 512 + x] = ((x * 7) & 0xFF) | ((y * 3 + x) & 0xFF) << 8 | ((x ^ y) & 0xFF) << 16 | 0x80u << 24;
  return px;
}
std::vector<uint8_t> Rgb(const std::vector<uint32_t>& px) {
  std::vector<uint8_t> out;
  for (uint32_t w : px) {
    out.push_back(uint8_t(w));
    out.push_back(uint8_t(w >> 8));
    out.push_back(uint8_t(w >> 16));
  }
  return out;
}

// Uploads the picture into the buffer at block 0, 512 pixels wide, and displays it.
void ShowPicture(Peer& p, const std::vector<uint32_t>& px) {
  for (uint32_t y0 = 0; y0 < 448; y0 += 64) {
    GifPacket g;
    g.Upload(0, 8, 0, 0, y0, 512, 64, &px[y0 * 512], 512 * 64 * 4);
    ASSERT_TRUE(p.Gif(2, g.q));
  }
  ASSERT_TRUE(p.PrivReg(qvnpeer::kPMODE, 1));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPFB1, uint64_t(8) << 9));
  ASSERT_TRUE(p.PrivReg(qvnpeer::kDISPLAY1, uint64_t(2559) << 32 | uint64_t(447) << 44));
}

}  // namespace

TEST(StreamE2e, UploadedPictureArrivesThroughAFifo) {
  TempDir t;
  std::string fifo = t.path + "/frames";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Peer p;
  Options o;
  o.args = {"--stream=" + fifo};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  EXPECT_NE(p.Log().find("stream 512x448 rgb24 -> " + fifo), std::string::npos) << p.Log();
  std::vector<uint32_t> px = Picture();
  ShowPicture(p, px);
  ASSERT_TRUE(p.Vsync(1));  // no reader yet: dropped

  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    int eofs = 0;
    while (got.size() < kFrame) {
      ssize_t n = read(fd, buf.data(), std::min(buf.size(), kFrame - got.size()));
      if (n < 0 || (n == 0 && ++eofs > 2000)) break;
      if (n == 0) {  // no writer has it open yet
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
  });
  for (uint32_t v = 2; got.size() < kFrame && v < 3000 && p.Running(); v++) {
    ASSERT_TRUE(p.Vsync(v));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  close(fd);
  ASSERT_EQ(got.size(), kFrame);
  EXPECT_TRUE(got == Rgb(px));
  EXPECT_EQ(p.Stop(), 0);
}

TEST(StreamE2e, PathIsNeitherCreatedNorTruncated) {
  TempDir t;
  {
    std::string missing = t.path + "/missing";
    Peer p;
    Options o;
    o.args = {"--stream=" + missing};
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    for (uint32_t v = 1; v <= 5; v++) ASSERT_TRUE(p.Vsync(v));
    std::vector<uint8_t> vram;
    ASSERT_TRUE(p.VramRead(&vram));  // every vblank before it has been handled
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  {
    std::string file = t.path + "/existing";
    const size_t size = 2 * 1024 * 1024;
    {
      std::ofstream f(file, std::ios::binary);
      std::string fill(size, '\xEE');
      f << fill;
    }
    Peer p;
    Options o;
    o.args = {"--stream=" + file};
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    std::vector<uint32_t> px = Picture();
    ShowPicture(p, px);
    ASSERT_TRUE(p.Vsync(1));  // exactly one frame
    std::vector<uint8_t> want = Rgb(px), got;
    for (int i = 0; i < 3000 && got != want; i++) {  // the writer thread's pace
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream f(file, std::ios::binary);
      got.assign(kFrame, 0);
      f.read(reinterpret_cast<char*>(got.data()), kFrame);
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(p.Stop(), 0);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    std::ifstream f(file, std::ios::binary);
    f.seekg(kFrame);
    std::string rest((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, std::string(size - kFrame, '\xEE'));
  }
}

// The first open of the stream's path is logged as it went: a path that takes frames
// with the stream line (a FIFO without a reader says that frames wait for one), a path
// that cannot be opened as a failure with the reason. The process runs on either way.
TEST(StreamE2e, OpenIsLoggedAsItWent) {
  TempDir t;
  const std::string fifo = t.path + "/fifo", file = t.path + "/file", folder = t.path + "/folder";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream f(file); }
  std::filesystem::create_directories(folder);
  struct Case {
    std::string path, said;
  } cases[] = {
      {file, "stream 512x448 rgb24 -> " + file + "\n"},
      {fifo, "stream 512x448 rgb24 -> " + fifo + " (a FIFO without a reader yet: frames are dropped until one opens it)"},
      {t.path + "/missing",
       "stream FAILED: cannot open " + t.path + "/missing for writing (No such file or directory); no frames are "
       "written until it can be"},
      {folder, "stream FAILED: cannot open " + folder + " for writing (Is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Peer p;
    Options o;
    o.args = {"--stream=" + c.path};
    ASSERT_TRUE(p.StartReady(o)) << p.Log();
    ASSERT_TRUE(p.Vsync(1));
    EXPECT_EQ(p.Stop(), 0);
    const std::string log = p.Log();
    EXPECT_NE(log.find("[qvn-gpu] " + c.said), std::string::npos) << log;
    if (c.said.starts_with("stream FAILED")) {
      EXPECT_EQ(log.find("stream 512x448 rgb24 -> "), std::string::npos) << log;
    }
  }
}

// A message type above 10 makes main return 1 while the stream writer thread waits for
// its next frame: the process must still end, with 1.
TEST(StreamE2e, ReturnWhileTheWriterWaits) {
  TempDir t;
  std::string file = t.path + "/frames";
  { std::ofstream f(file); }
  Peer p;
  Options o;
  o.args = {"--stream=" + file};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  ASSERT_TRUE(p.Vsync(1));
  for (int i = 0; i < 6000 && std::filesystem::file_size(file) < kFrame; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(std::filesystem::file_size(file), kFrame);
  ASSERT_TRUE(p.Send(11, 0, 0));
  EXPECT_EQ(p.Wait(), 1) << p.Log();
}

namespace {

// The frame's number in the picture's first four pixels (an upload of one qword).
bool Stamp(Peer& p, uint32_t n) {
  const uint32_t px[4] = {n & 0xFFFFFF, (n * 7) & 0xFFFFFF, 0x123456, 0x654321};
  GifPacket g;
  g.Upload(0, 8, 0, 0, 0, 4, 1, px, sizeof px);
  return p.Gif(2, g.q);
}

// The stream's bytes of the picture with frame n's stamp.
std::vector<uint8_t> Stamped(std::vector<uint32_t> px, uint32_t n) {
  px[0] = n & 0xFFFFFF;
  px[1] = (n * 7) & 0xFFFFFF;
  px[2] = 0x123456;
  px[3] = 0x654321;
  return Rgb(px);
}

// A reader of the FIFO on a thread of its own: opened before the frames come, it reads
// until it has `want` bytes or the writer goes; with `hold` set it reads nothing.
struct Reader {
  explicit Reader(const std::string& fifo, size_t want) : want(want) {
    fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  void Run() {
    thread = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      int eofs = 0;
      while (got.size() < want) {
        if (hold) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        const ssize_t n = read(fd, buf.data(), std::min(buf.size(), want - got.size()));
        if (n < 0 || (n == 0 && ++eofs > 2000)) break;
        if (n == 0) {  // no writer has it open yet
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        bytes = got.size();
      }
      done = true;
    });
  }
  ~Reader() {
    hold = false;
    if (fd >= 0) close(fd);  // a read still waiting ends
    if (thread.joinable()) thread.join();
  }
  // Waits until n bytes arrived or the reader stopped; false then.
  bool WaitFor(size_t n) {
    for (int i = 0; i < 12000 && bytes < n && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return bytes >= n;
  }

  int fd = -1;
  size_t want;
  std::vector<uint8_t> got;  // the reader thread's until done
  std::atomic<size_t> bytes{0};
  std::atomic<bool> done{false}, hold{false};
  std::thread thread;
};

}  // namespace

// A reader that keeps up on average gets every frame, also when the vblanks come in bursts
// (the loop catching up): bursts of five vblanks, each with its own stamp, the reader
// taking them all before the next burst. Every frame arrives whole and byte-exact, in order.
TEST(StreamE2e, AReaderThatKeepsUpGetsEveryFrame) {
  TempDir t;
  const std::string fifo = t.path + "/frames";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  constexpr uint32_t kBursts = 12, kBurst = 5, kFrames = kBursts * kBurst;
  Reader r(fifo, size_t{kFrames} * kFrame);
  ASSERT_GE(r.fd, 0);
  r.Run();
  Peer p;
  Options o;
  o.args = {"--stream=" + fifo};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  const std::vector<uint32_t> px = Picture();
  ShowPicture(p, px);
  uint32_t n = 0;
  for (uint32_t b = 0; b < kBursts; ++b) {
    for (uint32_t i = 0; i < kBurst; ++i) {
      ++n;
      ASSERT_TRUE(Stamp(p, n));
      ASSERT_TRUE(p.Vsync(n));
    }
    ASSERT_TRUE(r.WaitFor(size_t{n} * kFrame)) << "frames read: " << r.bytes / kFrame << " of " << n << "\n"
                                               << p.Log();
  }
  r.thread.join();
  ASSERT_EQ(r.got.size(), size_t{kFrames} * kFrame);
  for (uint32_t f = 0; f < kFrames; ++f) {
    const std::vector<uint8_t> want = Stamped(px, f + 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), r.got.begin() + size_t{f} * kFrame)) << "frame " << f + 1;
  }
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_EQ(p.Log().find("frames are dropped"), std::string::npos) << p.Log();
}

// A reader that takes nothing for a while: the loop goes on through 600 vblanks all the
// same; the frames that do not fit the queue are dropped, which is logged once when it
// starts and counted at the report. Once the reader reads, the frames that were kept come
// whole and in order, as many as the report says were not dropped.
TEST(StreamE2e, ASlowReaderLosesFramesButNeverHoldsTheLoop) {
  TempDir t;
  const std::string fifo = t.path + "/frames";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Reader r(fifo, SIZE_MAX);
  ASSERT_GE(r.fd, 0);
  r.hold = true;
  r.Run();
  Peer p;
  Options o;
  o.args = {"--stream=" + fifo};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  const std::vector<uint32_t> px = Picture();
  ShowPicture(p, px);
  for (uint32_t n = 1; n <= 600; ++n) {
    ASSERT_TRUE(Stamp(p, n));
    ASSERT_TRUE(p.Vsync(n));
  }
  for (int i = 0; i < 12000 && qvnshm::Load(p.Header().gpu_vsync) < 600; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(qvnshm::Load(p.Header().gpu_vsync), 600u) << "the loop was held by the stream\n" << p.Log();
  std::string log = p.Log();
  for (int i = 0; i < 1000 && log.find("frames dropped in the last") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the log's pipe
    log = p.Log();
  }
  const size_t started = log.find("stream: the reader takes frames slower than they come; frames are dropped");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_EQ(log.find("frames are dropped (counted", log.find('\n', started)), std::string::npos) << "logged once\n"
                                                                                               << log;
  const size_t counted = log.find(" frames dropped in the last 600 vsyncs");
  ASSERT_NE(counted, std::string::npos) << log;
  const unsigned long long dropped = std::strtoull(log.c_str() + log.rfind(' ', counted - 1) + 1, nullptr, 10);
  EXPECT_GT(dropped, 0u);
  ASSERT_LT(dropped, 600u);

  const size_t kept = 600 - dropped;
  r.want = kept * kFrame;
  r.hold = false;
  ASSERT_TRUE(r.WaitFor(kept * kFrame)) << r.bytes / kFrame << " of " << kept << " frames";
  r.thread.join();
  uint32_t last = 0;
  for (size_t f = 0; f < kept; ++f) {
    const uint8_t* fr = r.got.data() + f * kFrame;
    const uint32_t n = fr[0] | fr[1] << 8 | fr[2] << 16;
    EXPECT_GT(n, last) << "frame " << f;
    last = n;
    const std::vector<uint8_t> want = Stamped(px, n);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), fr)) << "frame " << f;
  }
  EXPECT_EQ(p.Stop(), 0);
}

// A device that takes no bytes: the failed write is logged once with its reason, and the
// process runs on.
TEST(StreamE2e, AFailedWriteIsLoggedOnceWithItsReason) {
  Peer p;
  Options o;
  o.args = {"--stream=/dev/full"};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  for (uint32_t v = 1; v <= 10; ++v) ASSERT_TRUE(p.Vsync(v));
  const std::string said = "[qvn-gpu] stream: writing to /dev/full failed (No space left on device)";
  for (int i = 0; i < 1000 && p.Log().find(said) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (uint32_t v = 11; v <= 20; ++v) ASSERT_TRUE(p.Vsync(v));
  std::vector<uint8_t> vram;
  ASSERT_TRUE(p.VramRead(&vram));
  EXPECT_EQ(p.Stop(), 0);
  const std::string log = p.Log();
  const size_t at = log.find(said);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "logged once\n" << log;
}

// Readers that follow one another, the first open before qvn-gpu starts (so the stream's first
// open finds it): each opens right after the last one closed at the end of a frame, and gets
// whole frames from their start, later ones than the last reader's.
TEST(StreamE2e, ReadersOneAfterAnotherGetWholeFrames) {
  TempDir t;
  const std::string fifo = t.path + "/frames";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = std::make_unique<Reader>(fifo, 2 * kFrame);
  ASSERT_GE(r->fd, 0);
  r->Run();
  Peer p;
  Options o;
  o.args = {"--stream=" + fifo};
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  const std::vector<uint32_t> px = Picture();
  ShowPicture(p, px);
  uint32_t n = 0, last = 0;
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE("reader " + std::to_string(k));
    while (!r->done && n < 3000) {
      ++n;
      ASSERT_TRUE(Stamp(p, n));
      ASSERT_TRUE(p.Vsync(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r->thread.join();
    ASSERT_EQ(r->got.size(), 2 * kFrame) << p.Log();
    for (size_t f = 0; f < 2; ++f) {
      const uint8_t* fr = &r->got[f * kFrame];
      const uint32_t stamp = fr[0] | fr[1] << 8 | fr[2] << 16;
      EXPECT_GT(stamp, last) << "frame " << f;
      last = stamp;
      const std::vector<uint8_t> want = Stamped(px, stamp);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), r->got.begin() + f * kFrame)) << "frame " << f << " of " << stamp;
    }
    r.reset();  // the last one closes, then the next opens
    r = std::make_unique<Reader>(fifo, 2 * kFrame);
    ASSERT_GE(r->fd, 0);
    r->Run();
  }
  EXPECT_EQ(p.Stop(), 0);
}
