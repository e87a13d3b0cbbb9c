// The setup screen driven by timed test steps in the real process with a window on an X
// server of the test's own: a bad dropped image is not taken, a good one is, and the game
// gets its answer only after the last step.
#include <fcntl.h>
#include <gtest/gtest.h>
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

TEST(SetupSteps, ContinueAnswersOnlyWithTheGoodImageAfterTheLastStep) {
  qvntest::OwnX x;
  const std::string display = x.Start();
  if (display.empty()) GTEST_SKIP() << "no Xvfb";
  char tmpl[] = "/tmp/qvnsetup-steps.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/good.iso", bad = dir + "/bad.iso";
  {
    const discfix::Image img = discfix::Build(discfix::Spec());
    const int fd = open(good.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    bool ok = ftruncate(fd, off_t(img.size)) == 0;
    for (const auto& [at, bytes] : img.chunks)
      ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
    close(fd);
    ASSERT_TRUE(ok);
    std::ofstream(bad) << "not a disc image";
  }

  qvnpeer::Peer p;
  qvnpeer::Options o;
  o.settings = "[display]\nwindow_scale = 1\nfullscreen = 0\npresent = fifo\n[debug]\nmenu_test_set = 10:SETUP_DROP=" +
               bad + ";20:SETUP=continue;40:SETUP_DROP=" + good + ";60:SETUP=continue\n";
  o.env.push_back({"DISPLAY", display});
  o.env.push_back({"HOME", dir});
  ASSERT_TRUE(p.StartReady(o)) << p.Log();
  GpuSetupRequest req{};
  req.reason = 1;
  std::strcpy(req.game_folder, dir.c_str());
  ASSERT_TRUE(p.Send(MsgSetup, kSeq, 0, &req, sizeof req));
  auto answered = [&] {
    return std::atomic_ref<uint32_t>(p.Header().reply_seq).load(std::memory_order_acquire) == kSeq;
  };
  for (int i = 0; i < 600 && !answered(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(answered()) << p.Log();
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

}  // namespace
