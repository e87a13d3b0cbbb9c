// The raw frame stream of the real qvn-gpu: a picture uploaded by GIF packets arrives
// byte-exact; the stream path is never created nor truncated.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
