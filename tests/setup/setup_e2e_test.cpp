// The setup screen in the real process with a real window on the X display (Xvfb in CI),
// driven through the game-side peer: the request shows the screen, two Returns choose a
// file through a fake zenity and answer with its path, and closing the window ends the
// process (and a chooser still open) without an answer.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer/peer.h"
#include "setup/disc_fixture.h"

// Xlib last: its macros (None, Bool, Status, ...) would break the headers above.
#include "window/xwin.h"
#include <X11/keysym.h>

namespace {

using qvntest::WaitForWindow;
using qvntest::IgnoreXErrors;
using qvntest::kWindowTitle;

constexpr uint32_t kSeq = 0x5e70;

bool WriteImage(const std::string& path, const discfix::Image& img) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, off_t(img.size)) == 0;
  for (const auto& [at, bytes] : img.chunks)
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SetupE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    char tmpl[] = "/tmp/qvnsetup-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/bin");
    iso_ = dir_ + "/game disc.iso";
    ASSERT_TRUE(WriteImage(iso_, discfix::Build(discfix::Spec())));
    // The chooser answers with the image at once.
    std::ofstream f(dir_ + "/bin/zenity");
    f << "#!/bin/sh\necho start >> '" << dir_ << "/zenity.runs'\nprintf '%s\\n' '" << iso_ << "'\n";
    f.close();
    ASSERT_EQ(chmod((dir_ + "/bin/zenity").c_str(), 0755), 0);

    qvnpeer::Options o;
    o.settings = "[display]\nwindow_scale = 2\nfullscreen = 0\npresent = fifo\n";
    o.env.push_back({"PATH", dir_ + "/bin:/usr/bin:/bin"});
    o.env.push_back({"HOME", dir_});
    o.env.push_back({"XDG_CURRENT_DESKTOP", ""});
    ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
    ASSERT_NE(p_.Log().find("window: present fifo"), std::string::npos) << p_.Log();

    GpuSetupRequest req{};
    req.reason = 1;
    std::strcpy(req.game_folder, dir_.c_str());
    ASSERT_TRUE(p_.Send(MsgSetup, kSeq, 0, &req, sizeof req));
    win_ = WaitForWindow(d_, p_.Pid());
    ASSERT_NE(win_, 0u) << "no window titled " << kWindowTitle;
  }

  void TearDown() override {
    if (p_.Running()) p_.Kill(SIGKILL);
    if (d_) XCloseDisplay(d_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Answered() {
    return std::atomic_ref<uint32_t>(p_.Header().reply_seq).load(std::memory_order_acquire) == kSeq;
  }

  // Counts the window's pixels near 0xRRGGBB in a column band.
  int CountColour(int x0, int x1, uint32_t rgb) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d_, win_, &wa)) return 0;
    XImage* img = XGetImage(d_, win_, x0, 0, unsigned(x1 - x0), unsigned(wa.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    int n = 0;
    for (int y = 0; y < wa.height; y++) {
      for (int x = 0; x < x1 - x0; x++) {
        const unsigned long v = XGetPixel(img, x, y);
        bool near = true;
        for (int c = 0; c < 3; c++) {
          const int a = int((v >> (8 * c)) & 0xFF), b = int((rgb >> (8 * c)) & 0xFF);
          near = near && std::abs(a - b) <= 3;
        }
        n += near;
      }
    }
    XDestroyImage(img);
    return n;
  }

  void Key(KeySym sym, bool press) { qvntest::SendKey(d_, win_, sym, press); }
  void Tap(KeySym sym) {
    Key(sym, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Key(sym, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  qvnpeer::Peer p_;
  Display* d_ = nullptr;
  Window win_ = 0;
  std::string dir_, iso_;
};

TEST_F(SetupE2E, TwoReturnsAnswerWithThePath) {
  // The screen shows the amber stripe of a candidate that did not pass (none yet).
  bool amber = false;
  for (int i = 0; i < 400 && !amber; i++) {
    amber = CountColour(0, 200, 0xF4C462) > 50;
    if (!amber) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(amber) << p_.Log();
  EXPECT_NE(p_.Log().find("setup screen: No disc image found"), std::string::npos) << p_.Log();

  Tap(XK_Return);  // CHOOSE: the fake chooser answers, the image passes, CONTINUE takes the focus
  for (int i = 0; i < 400 && p_.Log().find("-> Found: game disc.iso (600 KB)") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(p_.Log().find("-> Found: game disc.iso (600 KB)"), std::string::npos) << p_.Log();
  // The accent stripe replaces the amber one.
  bool accent = false;
  for (int i = 0; i < 400 && !accent; i++) {
    accent = CountColour(0, 200, 0x76D6FF) > 50 && CountColour(0, 200, 0xF4C462) == 0;
    if (!accent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(accent);
  Tap(XK_Return);  // CONTINUE
  for (int i = 0; i < 400 && !Answered(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Answered()) << p_.Log();
  const GpuSetupReply* rep = reinterpret_cast<const GpuSetupReply*>(p_.Reply());
  EXPECT_EQ(rep->status, kSetupChosen);
  EXPECT_EQ(std::string(rep->path), iso_);
  EXPECT_NE(p_.Log().find("setup: " + iso_ + " (saved as [game] iso in "), std::string::npos) << p_.Log();
  EXPECT_NE(ReadFile(p_.Dir() + "/settings.ini").find("iso = " + iso_ + "\n"), std::string::npos)
      << ReadFile(p_.Dir() + "/settings.ini");
  EXPECT_EQ(ReadFile(dir_ + "/zenity.runs"), "start\n");
  EXPECT_EQ(p_.Stop(), 0);
}

TEST_F(SetupE2E, ClosingTheWindowEndsWithoutAnAnswer) {
  // The screen is up once its amber stripe shows; a key sent before that may be lost.
  bool amber = false;
  for (int i = 0; i < 400 && !amber; i++) {
    amber = CountColour(0, 200, 0xF4C462) > 50;
    if (!amber) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(amber) << p_.Log();
  // A chooser that stays open (its pid written first)...
  {
    std::ofstream f(dir_ + "/bin/zenity");
    f << "#!/bin/sh\necho $$ > '" << dir_ << "/zenity.pid'\nexec sleep 60\n";
  }
  // Return on CHOOSE again while no chooser runs yet: a busy machine may drop a key event, and
  // with a chooser open CHOOSE is disabled, so a repeated press never starts a second one.
  pid_t chooser = 0;
  for (int i = 0; i < 400 && !chooser; i++) {
    if (i % 40 == 0) Tap(XK_Return);
    const std::string pid = ReadFile(dir_ + "/zenity.pid");
    if (!pid.empty()) chooser = std::stoi(pid);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(chooser, 0) << p_.Log();
  qvntest::SendClose(d_, win_);
  EXPECT_EQ(p_.Wait(), 0);
  EXPECT_NE(p_.Log().find("setup: window closed"), std::string::npos) << p_.Log();
  EXPECT_FALSE(Answered());
  // ...is ended with the process.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    gone = kill(chooser, 0) != 0 || ReadFile("/proc/" + std::to_string(chooser) + "/stat").find(") Z") !=
                                        std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the chooser outlived the setup screen";
  if (!gone) kill(chooser, SIGKILL);
}

}  // namespace
