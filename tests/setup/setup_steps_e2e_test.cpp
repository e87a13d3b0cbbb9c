// The setup screen driven by timed test steps in the real process with a window on an X
// server of the test's own: a bad dropped image is not taken, a good one is, and the game
// gets its answer only after the last step; Enter and the gamepad press the button the
// screen focuses; a disc's boot name reaches the log without its control bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "own_x.h"
#include "peer/peer.h"
#include "setup/disc_fixture.h"

namespace {

constexpr uint32_t kSeq = 0x5e71;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WriteImage(const std::string& path, const discfix::Image& img) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, off_t(img.size)) == 0;
  for (const auto& [at, bytes] : img.chunks)
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

// Starts the process in its own window on display, HOME at dir, with the menu test steps
// script, asks for the setup screen as the game does at its first start and waits for the
// answer (up to 120 s: the steps count the screen's frames, which a busy machine draws
// slowly).
::testing::AssertionResult SetupAnswered(qvnpeer::Peer& p, const std::string& display, const std::string& dir,
                                         const std::string& script) {
  qvnpeer::Options o;
  o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[debug]\nmenu_test_set = " + script + "\n";
  o.env.push_back({"DISPLAY", display});
  o.env.push_back({"HOME", dir});
  if (!p.StartReady(o)) return ::testing::AssertionFailure() << p.Log();
  GpuSetupRequest req{};
  req.reason = 1;
  std::strcpy(req.game_folder, dir.c_str());
  if (!p.Send(MsgSetup, kSeq, 0, &req, sizeof req)) return ::testing::AssertionFailure() << "request not sent";
  auto answered = [&] {
    return std::atomic_ref<uint32_t>(p.Header().reply_seq).load(std::memory_order_acquire) == kSeq;
  };
  for (int i = 0; i < 2400 && !answered(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!answered()) return ::testing::AssertionFailure() << "no answer\n" << p.Log();
  return ::testing::AssertionSuccess();
}

TEST(SetupSteps, ContinueAnswersOnlyWithTheGoodImageAfterTheLastStep) {
  qvntest::OwnX x;
  const std::string display = x.Start();
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  char tmpl[] = "/tmp/qvnsetup-steps.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/good.iso", bad = dir + "/bad.iso";
  ASSERT_TRUE(WriteImage(good, discfix::Build(discfix::Spec())));
  std::ofstream(bad) << "not a disc image";

  qvnpeer::Peer p;
  ASSERT_TRUE(SetupAnswered(p, display, dir, "10:SETUP_DROP=" + bad + ";20:SETUP=continue;40:SETUP_DROP=" + good +
                                                 ";60:SETUP=continue"));
  const GpuSetupReply* rep = reinterpret_cast<const GpuSetupReply*>(p.Reply());
  EXPECT_EQ(rep->status, kSetupChosen);
  EXPECT_EQ(std::string(rep->path), good);
  EXPECT_EQ(p.Stop(), 0);

  // Every step ran, in order, and the answer came after the last one.
  const std::string log = p.Log();
  const std::string lines[] = {"menu: test: setup drop " + bad + " at vsync 10",
                               "menu: test: setup continue at vsync 20",
                               "menu: test: setup drop " + good + " at vsync 40",
                               "menu: test: setup continue at vsync 60",
                               "setup: " + good + " (saved as [game] iso in "};
  size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(ReadFile(p.Dir() + "/settings.ini").find("iso = " + good + "\n"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The disc image chosen on the setup screen is the one the game starts with: the menu opened
// afterwards offers no restart for it, while a restart-only setting changed later is offered.
TEST(SetupSteps, TheChosenImageIsNoRestartOffer) {
  qvntest::OwnX x;
  const std::string display = x.Start();
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  char tmpl[] = "/tmp/qvnsetup-restart.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/good.iso";
  ASSERT_TRUE(WriteImage(good, discfix::Build(discfix::Spec())));

  qvnpeer::Peer p;
  // Setup frames count 1, 2, ...; the game's vblanks after the answer count from 1 again.
  ASSERT_TRUE(SetupAnswered(p, display, dir,
                            "5:SETUP_DROP=" + good + ";10:SETUP=continue;15:OPEN=1;25:renderer.gs=soft"));

  auto vblank = [&](uint32_t n) {
    if (!p.Vsync(n)) return false;
    for (int i = 0; i < 3000; ++i) {
      if (std::atomic_ref<uint32_t>(p.Header().gpu_vsync).load(std::memory_order_acquire) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  for (uint32_t n = 1; n <= 22; ++n) ASSERT_TRUE(vblank(n)) << p.Log();
  std::string log = p.Log();
  ASSERT_NE(log.find("menu: open"), std::string::npos) << log;
  EXPECT_EQ(log.find("restart offered"), std::string::npos) << log;
  for (uint32_t n = 23; n <= 28; ++n) ASSERT_TRUE(vblank(n)) << p.Log();
  log = p.Log();
  EXPECT_NE(log.find("restart offered: renderer.gs differs from its value at start"), std::string::npos) << log;
  EXPECT_EQ(log.find("restart offered: game.iso"), std::string::npos) << log;
  EXPECT_EQ(p.Stop(), 0);
  std::filesystem::remove_all(dir);
}

// Keys and buttons from the input script (at setup frames) and drops from the timed steps.
// `image` and `steps` name the files as GOOD (a valid image), GONE (a missing one) and EVIL
// (an image of another game whose boot line holds ESC, BEL and DEL).
struct KeyCase {
  const char* name;
  uint32_t reason;     // the game's setup request
  const char* image;   // its disc image
  const char* steps;   // debug.menu_test_set
  const char* script;  // debug.input_test
  enum { kAnswered, kChooser, kBootLog } expect;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const KeyCase kKeyCases[] = {
    {"ValidRememberedImageEnter", 2, "GOOD", "", "20:KEY:Return:1", KeyCase::kAnswered},
    {"DroppedValidImageEscapeEnter", 1, "", "10:SETUP_DROP=GOOD", "20:KEY:Escape:1, 30:KEY:Return:1",
     KeyCase::kAnswered},
    {"DroppedValidImageBThenA", 1, "", "10:SETUP_DROP=GOOD", "20:BUTTON:east:1, 30:BUTTON:south:1",
     KeyCase::kAnswered},
    {"MissingImageEnterOpensTheChooser", 2, "GONE", "", "20:KEY:Return:1", KeyCase::kChooser},
    {"BootNameWithControlBytes", 1, "", "10:SETUP_DROP=EVIL", "", KeyCase::kBootLog},
};

class SetupKeys : public testing::TestWithParam<KeyCase> {
 protected:
  void TearDown() override {
    if (p_.Running()) p_.Kill(SIGKILL);  // the screen waits for a decision
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Files(std::string text) {
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"GOOD", good_}, {"GONE", dir_ + "/gone.iso"},
                                     {"EVIL", evil_}})
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + path.size()))
        text.replace(at, name.size(), path);
    return text;
  }
  bool Answered() {
    return std::atomic_ref<uint32_t>(p_.Header().reply_seq).load(std::memory_order_acquire) == kSeq;
  }
  // Waits up to 120 s for what ok says (the steps count the screen's frames).
  template <typename F>
  bool Until(F ok) {
    for (int i = 0; i < 2400 && !ok(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok();
  }

  qvntest::OwnX x_;
  qvnpeer::Peer p_;
  std::string dir_, good_, evil_;
};

TEST_P(SetupKeys, TheFocusedButtonTakesThePress) {
  const KeyCase& c = GetParam();
  const std::string display = x_.Start();
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  char tmpl[] = "/tmp/qvnsetup-keys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  good_ = dir_ + "/good.iso";
  evil_ = dir_ + "/evil.iso";
  ASSERT_TRUE(WriteImage(good_, discfix::Build(discfix::Spec())));
  discfix::Spec other;
  other.cnf = "BOOT2 = cdrom0:\\\x1b[2J\x07" "BOOT\x1b]0\x7f_1;1\r\n";
  ASSERT_TRUE(WriteImage(evil_, discfix::Build(other)));
  // A chooser that says it ran and is cancelled.
  std::filesystem::create_directory(dir_ + "/bin");
  {
    std::ofstream f(dir_ + "/bin/zenity");
    f << "#!/bin/sh\necho start >> '" << dir_ << "/zenity.runs'\nexit 1\n";
  }
  ASSERT_EQ(chmod((dir_ + "/bin/zenity").c_str(), 0755), 0);

  qvnpeer::Options o;
  o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[debug]\nmenu_test_set = " +
               Files(c.steps) + "\ninput_test = " + c.script + "\n";
  o.env.push_back({"DISPLAY", display});
  o.env.push_back({"HOME", dir_});
  o.env.push_back({"PATH", dir_ + "/bin:/usr/bin:/bin"});
  o.env.push_back({"XDG_CURRENT_DESKTOP", ""});
  ASSERT_TRUE(p_.StartReady(o)) << p_.Log();
  GpuSetupRequest req{};
  req.reason = c.reason;
  std::strcpy(req.disc_image, Files(c.image).c_str());
  ASSERT_TRUE(p_.Send(MsgSetup, kSeq, 0, &req, sizeof req));

  switch (c.expect) {
    case KeyCase::kAnswered: {
      // (A press that reached CHOOSE instead starts the chooser, which is cancelled.)
      Until([&] { return Answered() || !ReadFile(dir_ + "/zenity.runs").empty(); });
      ASSERT_TRUE(Answered()) << p_.Log();
      const GpuSetupReply* rep = reinterpret_cast<const GpuSetupReply*>(p_.Reply());
      EXPECT_EQ(rep->status, kSetupChosen);
      EXPECT_EQ(std::string(rep->path), good_);
      EXPECT_NE(ReadFile(p_.Dir() + "/settings.ini").find("iso = " + good_ + "\n"), std::string::npos);
      EXPECT_EQ(ReadFile(dir_ + "/zenity.runs"), "");
      EXPECT_EQ(p_.Stop(), 0);
      break;
    }
    case KeyCase::kChooser:
      ASSERT_TRUE(Until([&] { return !ReadFile(dir_ + "/zenity.runs").empty(); })) << p_.Log();
      EXPECT_EQ(ReadFile(dir_ + "/zenity.runs"), "start\n");
      EXPECT_FALSE(Answered());
      break;
    case KeyCase::kBootLog: {
      const std::string head = "[qvn-gpu] menu: setup: " + evil_ + " -> ";
      ASSERT_TRUE(Until([&] { return p_.Log().find(head) != std::string::npos; })) << p_.Log();
      const std::string log = p_.Log();
      const size_t at = log.find(head), end = log.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = log.substr(at, end - at);
      EXPECT_EQ(line, head + "This is not Quorvane Book One (SLUS-27713): it boots ?[2J?BOOT?]0?_1");
      for (char ch : line) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) << int(ch);
      EXPECT_FALSE(Answered());
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupKeys, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

}  // namespace
