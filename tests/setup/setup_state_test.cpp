// The setup screen's state without drawing: opening, CONTINUE and QUIT with the settings
// save, and the desktop file chooser through fake zenity / kdialog scripts on a private
// PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cfg/cfg.h"
#include "menu/setup.h"
#include "setup/disc_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

bool WriteImage(const std::string& path, const discfix::Image& img) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, off_t(img.size)) == 0;
  for (const auto& [at, bytes] : img.chunks)
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), off_t(at)) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

class SetupState : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "HOME", "XDG_CURRENT_DESKTOP"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string tmpl = fs::temp_directory_path() / "qvnsetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/bin");
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    cwd_ = fs::current_path();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    qvncfg::ResetForTest(dir_ + "/settings.ini");
    iso_ = dir_ + "/ok.iso";
    ASSERT_TRUE(WriteImage(iso_, discfix::Build(discfix::Spec())));
  }

  void TearDown() override {
    qvnmenu::SetupClose();
    for (auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    qvncfg::ResetForTest();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fake chooser: logs its arguments, its pid and one line per start
  // into <dir>/<name>.*, then runs `body`.
  void FakeChooser(const std::string& name, const std::string& body) {
    std::string script = dir_ + "/bin/" + name;
    std::string log = dir_ + "/" + name;
    std::ofstream f(script);
    f << "#!/bin/sh\n"
      << "PATH=/usr/bin:/bin\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log << ".args'\n"
      << "echo $$ > '" << log << ".pid'\n"
      << "echo start >> '" << log << ".runs'\n"
      << body << "\n";
    f.close();
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }

  // Runs the frame's first step until the chooser answered.
  bool WaitAnswer() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      qvnmenu::SetupPoll();
      if (!qvnmenu::SetupPeek().pending) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string dir_, cwd_, iso_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SetupState, OpeningTexts) {
  qvnmenu::SetupBegin(1, "", "/g");
  qvnmenu::SetupView v = qvnmenu::SetupPeek();
  EXPECT_TRUE(v.active);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(*v.message, "No disc image found");
  EXPECT_EQ(*v.detail, "No .iso file in /g.");
  EXPECT_EQ(v.focus_req, 0);

  // Reason 1 ignores the configured image; no folder gives the general advice.
  qvnmenu::SetupBegin(1, iso_, "");
  EXPECT_EQ(*qvnmenu::SetupPeek().detail, "Choose the disc image of Quorvane Book One (SLUS-27713).");

  // Any other reason checks the configured image again, as remembered.
  qvnmenu::SetupBegin(2, dir_ + "/gone.iso", "/g");
  v = qvnmenu::SetupPeek();
  EXPECT_EQ(v.status, 2);
  EXPECT_EQ(*v.message, "The disc image set before is gone");
  EXPECT_EQ(*v.detail, dir_ + "/gone.iso was moved or deleted. Choose it again.");
  EXPECT_EQ(v.focus_req, 0);
  qvnmenu::SetupBegin(3, iso_, "/g");
  v = qvnmenu::SetupPeek();
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(*v.message, "Found: ok.iso (600 KB)");
  EXPECT_EQ(v.focus_req, 1);
  EXPECT_EQ(qvnmenu::SetupTakeFocus(), 1);
  EXPECT_EQ(qvnmenu::SetupPeek().focus_req, -1);
}

// A disc's boot line is not ours: its control bytes reach neither the status line nor the
// log (a terminal would act on ESC sequences and BEL, and on C1 controls such as CSI, 0x9B,
// raw or UTF-8 encoded as C2 9B): every byte outside printable ASCII shows as '?'.
TEST_F(SetupState, BootNameControlBytesAreShownAndLoggedAsQuestionMarks) {
  struct Case {
    const char* cnf;
    const char* shown;
  };
  const Case cases[] = {
      {"BOOT2 = cdrom0:\\\x1b[2J\x07" "BOOT\x1b[0m\x7f;1\r\n", "?[2J?BOOT?[0m?"},
      {"BOOT2 = cdrom0:\\\x9b" "2J\xc2\x9b" "0mBOOT\xc2\x85\x9c;1\r\n", "?2J??0mBOOT???"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    discfix::Spec spec;
    spec.cnf = c.cnf;
    const std::string path = dir_ + "/other.iso";
    ASSERT_TRUE(WriteImage(path, discfix::Build(spec)));
    testing::internal::CaptureStderr();
    qvnmenu::SetupBegin(1, "", "");
    qvnmenu::SetupCandidate(path, false);
    const std::string log = testing::internal::GetCapturedStderr();
    const qvnmenu::SetupView v = qvnmenu::SetupPeek();
    EXPECT_EQ(v.status, 8);
    EXPECT_EQ(*v.message, std::string("This is not Quorvane Book One (SLUS-27713): it boots ") + c.shown);
    EXPECT_STREQ(qvnmenu::SetupStatusLine(), v.message->c_str());
    const std::string line = "[qvn-gpu] menu: setup: " + path + " -> " + *v.message + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    for (const std::string& text : {*v.message, log.substr(0, log.size() - 1)})
      for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b <= 0x7E)) << int(b) << " at " << i << "\n" << text;
      }
  }
}

TEST_F(SetupState, ContinueSavesAndReportsOnce) {
  qvnmenu::SetupBegin(1, "", "");
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);
  qvnmenu::SetupContinue();  // nothing passed yet: CONTINUE does nothing
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);
  qvnmenu::SetupCandidate(iso_, false);
  EXPECT_EQ(qvnmenu::SetupPeek().focus_req, 1);
  qvnmenu::SetupContinue();
  EXPECT_EQ(qvnmenu::SetupResult(&path), 1);
  EXPECT_EQ(path, iso_);
  EXPECT_TRUE(qvnmenu::SetupSaved());
  EXPECT_FALSE(qvnmenu::SetupActive());
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);  // reported once
  EXPECT_NE(ReadFile(dir_ + "/settings.ini").find("[game]\niso = " + iso_ + "\n"), std::string::npos)
      << ReadFile(dir_ + "/settings.ini");

  // The image vanished after it passed: CONTINUE checks it again and does not decide.
  qvnmenu::SetupBegin(1, "", "");
  std::string moved = dir_ + "/moved.iso";
  ASSERT_TRUE(WriteImage(moved, discfix::Build(discfix::Spec())));
  qvnmenu::SetupCandidate(moved, false);
  ASSERT_EQ(unlink(moved.c_str()), 0);
  qvnmenu::SetupContinue();
  EXPECT_EQ(qvnmenu::SetupResult(&path), 0);
  EXPECT_EQ(qvnmenu::SetupPeek().status, 2);

  qvnmenu::SetupQuit();
  EXPECT_EQ(qvnmenu::SetupResult(&path), -1);
  EXPECT_FALSE(qvnmenu::SetupActive());
}

// Paths the settings file cannot keep: the game still gets them, but they count as not
// saved and the stored value stays as it was.
TEST_F(SetupState, ContinueWithPathsTheFileCannotKeep) {
  ASSERT_TRUE(qvncfg::Set("game.iso", "/before.iso"));
  // Relative to the current folder (the temporary one), so the path itself starts blank.
  for (std::string candidate : {std::string(" lead.iso"), dir_ + "/trail.iso ", dir_ + "/a #b.iso",
                                dir_ + "/line\nbreak.iso"}) {
    SCOPED_TRACE(candidate);
    ASSERT_TRUE(WriteImage(candidate, discfix::Build(discfix::Spec())));
    qvnmenu::SetupBegin(1, "", "");
    qvnmenu::SetupCandidate(candidate, false);
    ASSERT_EQ(qvnmenu::SetupPeek().status, 0) << *qvnmenu::SetupPeek().message;
    qvnmenu::SetupContinue();
    std::string path;
    EXPECT_EQ(qvnmenu::SetupResult(&path), 1);
    EXPECT_EQ(path, candidate);
    EXPECT_FALSE(qvnmenu::SetupSaved());
    EXPECT_EQ(qvncfg::Get("game.iso"), "/before.iso");
  }

  // A failed save: the settings file's folder is a regular file.
  ASSERT_TRUE(WriteImage(dir_ + "/notafolder", discfix::Image{}));
  qvncfg::ResetForTest(dir_ + "/notafolder/settings.ini");
  qvnmenu::SetupBegin(1, "", "");
  qvnmenu::SetupCandidate(iso_, false);
  qvnmenu::SetupContinue();
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), 1);
  EXPECT_FALSE(qvnmenu::SetupSaved());
}

TEST_F(SetupState, ChooserAnswers) {
  FakeChooser("zenity", "echo '" + iso_ + "'\nexit 0");
  qvnmenu::SetupBegin(1, "", "");
  qvnmenu::SetupChoose();
  EXPECT_TRUE(qvnmenu::SetupPeek().pending);
  ASSERT_TRUE(WaitAnswer());
  qvnmenu::SetupView v = qvnmenu::SetupPeek();
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(*v.message, "Found: ok.iso (600 KB)");
  EXPECT_EQ(v.focus_req, 1);

  // Cancelled (exit 1): nothing changes and CHOOSE is enabled again.
  FakeChooser("zenity", "exit 1");
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  v = qvnmenu::SetupPeek();
  EXPECT_FALSE(v.pending);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(*v.message, "Found: ok.iso (600 KB)");

  // Exit 0 without a line is a cancel too.
  FakeChooser("zenity", "exit 0");
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  EXPECT_EQ(qvnmenu::SetupPeek().status, 0);

  // Any other exit: the dialog failed; dropping the file is the way left.
  FakeChooser("zenity", "exit 5");
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  v = qvnmenu::SetupPeek();
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(*v.message, "The file dialog could not open");
  EXPECT_EQ(*v.detail, "Drop the .iso file on this window instead.  (zenity exited with status 5)");
}

TEST_F(SetupState, ChooserPrograms) {
  // kdialog alone is used.
  FakeChooser("kdialog", "echo '" + iso_ + "'");
  qvnmenu::SetupBegin(1, "", "");
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  EXPECT_EQ(qvnmenu::SetupPeek().status, 0);
  std::vector<std::string> args = Lines(ReadFile(dir_ + "/kdialog.args"));
  ASSERT_EQ(args.size(), 4u);  // the filter holds one line break
  EXPECT_EQ(args[0], "--getopenfilename");
  EXPECT_EQ(args[1], dir_ + "/");  // the current path's folder

  // Both present: zenity first, kdialog first on KDE.
  FakeChooser("zenity", "exit 1");
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  EXPECT_TRUE(fs::exists(dir_ + "/zenity.runs"));
  EXPECT_EQ(Lines(ReadFile(dir_ + "/kdialog.runs")).size(), 1u);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:kde", 1);
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  EXPECT_EQ(Lines(ReadFile(dir_ + "/kdialog.runs")).size(), 2u);
  EXPECT_EQ(Lines(ReadFile(dir_ + "/zenity.runs")).size(), 1u);

  // Neither.
  fs::remove(dir_ + "/bin/zenity");
  fs::remove(dir_ + "/bin/kdialog");
  qvnmenu::SetupChoose();
  ASSERT_TRUE(WaitAnswer());
  qvnmenu::SetupView v = qvnmenu::SetupPeek();
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(*v.message, "The file dialog could not open");
  EXPECT_EQ(*v.detail,
            "Drop the .iso file on this window instead.  (no file chooser (zenity or kdialog) installed)");
}

TEST_F(SetupState, ChooserWaitingAndQuit) {
  FakeChooser("zenity", "exec sleep 60");
  qvnmenu::SetupBegin(1, "", "");
  qvnmenu::SetupChoose();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir_ + "/zenity.pid") || ReadFile(dir_ + "/zenity.pid").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the chooser needs the core too
  }
  pid_t pid = std::stoi(ReadFile(dir_ + "/zenity.pid"));
  // Still open: polling leaves it pending, and a second CHOOSE starts nothing.
  for (int i = 0; i < 20; i++) {
    qvnmenu::SetupPoll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(qvnmenu::SetupPeek().pending);
  qvnmenu::SetupChoose();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Lines(ReadFile(dir_ + "/zenity.runs")).size(), 1u);

  qvnmenu::SetupQuit();
  std::string path;
  EXPECT_EQ(qvnmenu::SetupResult(&path), -1);
  // The chooser was ended and reaped by its reader.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(pid, 0) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the chooser is still running";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Its late answer is dropped: a new screen is not touched by it.
  qvnmenu::SetupBegin(1, "", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  qvnmenu::SetupPoll();
  EXPECT_EQ(*qvnmenu::SetupPeek().message, "No disc image found");
  EXPECT_FALSE(qvnmenu::SetupPeek().pending);
}

TEST_F(SetupState, ChooserGetsNoShellAndNoDescriptors) {
  // A default folder a shell would split and run.
  std::string home = dir_ + "/a b;$(touch X)";
  ASSERT_TRUE(fs::create_directory(home));
  setenv("HOME", home.c_str(), 1);
  // A descriptor of ours without close-on-exec, standing in for the shared memory.
  int marker = open((dir_ + "/marker").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(marker, 3);
  FakeChooser("zenity", "exec sleep 60");
  qvnmenu::SetupBegin(1, "", "");
  qvnmenu::SetupChoose();
  close(marker);
  // Once the chooser runs as `sleep`, its descriptors are exactly what it was given.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t pid = 0;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::string p = ReadFile(dir_ + "/zenity.pid");
    if (!p.empty()) {
      pid = std::stoi(p);
      if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // `sleep`'s loader opens its libraries for a moment after the exec; a descriptor we
  // leaked would stay.
  std::map<int, std::string> fds;
  for (int tries = 0; tries < 500; tries++) {
    fds.clear();
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
    }
    if (fds.size() <= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds.size(), 3u);  // 0, 1 and stderr: nothing of ours above 2
  for (const auto& [fd, target] : fds) EXPECT_LE(fd, 2) << target;

  std::vector<std::string> args = Lines(ReadFile(dir_ + "/zenity.args"));
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--file-selection");
  EXPECT_EQ(args[1], "--filename=" + home + "/");
  EXPECT_EQ(args[2], "--file-filter=Disc images (*.iso, *.bin, *.img) | *.iso *.bin *.img");
  EXPECT_EQ(args[3], "--file-filter=All files | *");
  EXPECT_FALSE(fs::exists(dir_ + "/X"));
  EXPECT_FALSE(fs::exists(home + "/X"));
  qvnmenu::SetupClose();
}

// No HOME and a path without a folder: no default folder; one that is not a folder: none.
TEST_F(SetupState, DefaultFolder) {
  qvnmenu::SetupBegin(1, "", "");
  unsetenv("HOME");
  EXPECT_EQ(qvnmenu::SetupDefaultFolder(), "");
  setenv("HOME", (dir_ + "/nothere").c_str(), 1);
  EXPECT_EQ(qvnmenu::SetupDefaultFolder(), "");
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(qvnmenu::SetupDefaultFolder(), dir_ + "/");
  qvnmenu::SetupCandidate("/x.iso", false);  // '/' only at the start: HOME
  EXPECT_EQ(qvnmenu::SetupDefaultFolder(), dir_ + "/");
  qvnmenu::SetupCandidate(dir_ + "/gone/x.iso", false);  // folder missing: none
  EXPECT_EQ(qvnmenu::SetupDefaultFolder(), "");
}

}  // namespace
