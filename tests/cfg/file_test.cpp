// The settings file: where it lives, how it is read and migrated, and how it is saved.
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"

namespace fs = std::filesystem;

namespace {

class File : public CfgTest {
 protected:
  std::string Settings() const { return ConfigDir() + "/settings.ini"; }
  // Loads text as the settings file.
  void LoadText(const std::string& text) {
    WriteAll(Settings(), text);
    qvncfg::Load();
  }
};

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }
constexpr int64_t kMs = 1000000;

TEST_F(File, Grammar) {
  struct Case { std::string text; const char* section; qvncfg::Section want; };
  const std::string long_value(3000, 'a');
  const Case cases[] = {
      {"[display]\ncrt = scanlines #a note\n", "display", {{"crt", "scanlines"}}},
      {"[display]\ncrt = a # one # two\n", "display", {{"crt", "a"}}},
      {"[display]\ncrt = a#b\n", "display", {{"crt", "a#b"}}},
      {"[display]\ncrt = a\t#b\n", "display", {{"crt", "a\t#b"}}},
      {"[display]\ncrt =   #x\n", "display", {{"crt", "#x"}}},
      {"[display]\ncrt =\n", "display", {{"crt", ""}}},
      {"[display]\n\tcrt\t=\tpvm = x\t\n", "display", {{"crt", "pvm = x"}}},
      {"[ DisPlay ] trailing text\ncrt = pvm\n", "display", {{"crt", "pvm"}}},
      {"[Display\ncrt = pvm\n", "display", {{"crt", "pvm"}}},
      {"[]\nk = v\n", "", {{"k", "v"}}},
      {"[ ]\nk = v\n", "", {{"k", "v"}}},
      {"k = v\n[display]\ncrt = pvm\n", "", {{"k", "v"}}},
      {"[display]\ncrt = a\nCRT = b\n[game]\n[DISPLAY]\nCrt = c\n", "display", {{"Crt", "c"}}},
      {"[display]\r\ncrt = pvm\r\nfilter = nearest\r\n", "display", {{"crt", "pvm"}, {"filter", "nearest"}}},
      {"[display]\n; c\n  # c = 1\nno equals here\n\ncrt = pvm", "display", {{"crt", "pvm"}}},
      {"[display]\ncrt = " + long_value + "\nfilter = nearest\n", "display",
       {{"crt", long_value}, {"filter", "nearest"}}},
      {"[display]\n" + std::string(5000, 'k') + " = 1\n", "display", {{std::string(5000, 'k'), "1"}}},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    LoadText(c.text);
    EXPECT_EQ(qvncfg::Raw(c.section), c.want) << c.text.substr(0, 80);
    EXPECT_EQ(qvncfg::SaveTick(false), false) << "reading is no change";
  }
  // An empty value reads as the row's default.
  qvncfg::ResetForTest();
  LoadText("[display]\ncrt =\n");
  EXPECT_EQ(qvncfg::Get("display.crt"), "off");
}

// Files as editors write them: a byte-order mark, CR-only or CR LF line ends, tabs. Each
// reads its first section, and a save keeps the values and the file's permissions.
TEST_F(File, EditorFilesReadAndSaveWhole) {
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {"BOM", "\xEF\xBB\xBF[display]\ncrt = pvm\nfilter = nearest\n[game]\nmovies = 0\n", 0600},
      {"BOM, CR LF", "\xEF\xBB\xBF[display]\r\ncrt = pvm\r\nfilter = nearest\r\n[game]\r\nmovies = 0\r\n", 0640},
      {"CR only", "[display]\rcrt = pvm\rfilter = nearest\r[game]\rmovies = 0\r", 0600},
      {"CR only, no last end", "# note\r\r[display]\r crt = pvm \rfilter=nearest\r[game]\rmovies = 0", 0444},
      {"CR LF, tabs", "[display]\r\n\tcrt\t=\tpvm\t\r\n\tfilter =\tnearest # note\r\n\r\n[game]\r\nmovies\t= 0\r\n",
       0600},
      {"mixed ends", "\xEF\xBB\xBF[display]\rcrt = pvm\nfilter = nearest\r\n[game]\n\rmovies = 0", 0600},
  };
  const qvncfg::Section display{{"crt", "pvm"}, {"filter", "nearest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvncfg::ResetForTest();
    fs::remove(Settings());
    WriteAll(Settings(), c.text);
    ASSERT_EQ(chmod(Settings().c_str(), c.mode), 0);
    qvncfg::Load();
    EXPECT_EQ(qvncfg::Raw("display"), display);
    EXPECT_EQ(qvncfg::Get("game.movies"), "0");
    EXPECT_EQ(qvncfg::Raw(""), qvncfg::Section{}) << "nothing before the first header";

    ASSERT_TRUE(qvncfg::Set("audio.volume", "70"));
    ASSERT_TRUE(qvncfg::SaveNow());
    struct stat st;
    ASSERT_EQ(stat(Settings().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadAll(Settings()), std::string(kFileHeader) +
                                       "\n[display]\ncrt = pvm\nfilter = nearest\n"
                                       "\n[game]\nmovies = 0\n"
                                       "\n[audio]\nvolume = 70\n");
    qvncfg::ResetForTest();
    qvncfg::Load();
    EXPECT_EQ(qvncfg::Raw("display"), display);
    EXPECT_EQ(qvncfg::Get("audio.volume"), "70");
  }
  // Without an old file the new one gets the usual mode: 0666 less the umask.
  const mode_t mask = umask(077);
  qvncfg::ResetForTest(dir_ + "/new.ini");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  ASSERT_TRUE(qvncfg::SaveNow());
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/new.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Set takes exactly the values the file gives back: those it refuses leave the store and
// the file as they were.
TEST_F(File, SetTakesOnlyValuesTheFileGivesBack) {
  LoadText("[display]\ncrt = pvm\n");
  ASSERT_TRUE(qvncfg::Set("display.filter", "nearest"));
  ASSERT_TRUE(qvncfg::SaveNow());
  const std::string before = ReadAll(Settings());
  const uint32_t version = qvncfg::Version();
  for (const char* bad : {"a #b", " a", "a ", "\ta", "a\t", " ", "/home/u/My Games #2/mc", "  /pics  ", "a #"}) {
    EXPECT_FALSE(qvncfg::Set("display.crt", bad)) << '"' << bad << '"';
    EXPECT_NE(qvncfg::ValueRefusal(bad), nullptr) << bad;
  }
  EXPECT_EQ(qvncfg::Version(), version);
  EXPECT_FALSE(qvncfg::SaveTick(true)) << "nothing to save";
  EXPECT_EQ(ReadAll(Settings()), before);
  EXPECT_EQ(qvncfg::Get("display.crt"), "pvm");
  for (const char* good : {"a#b", "#a", "a\t#b", "a b", "a=b", "", "a# b"}) {
    EXPECT_TRUE(qvncfg::Set("display.crt", good)) << '"' << good << '"';
    EXPECT_EQ(qvncfg::ValueRefusal(good), nullptr) << good;
  }

  // Either way round, over random values: a value Set takes is read back as it is, one
  // it refuses would not be (written as it stands through a section edited as a whole).
  std::mt19937 rng(57);
  const char alphabet[] = " #\ta=;[";
  std::vector<std::pair<std::string, bool>> values;  // value, taken by Set
  qvncfg::ResetForTest(Settings());
  for (int i = 0; i < 400; ++i) {
    std::string value(rng() % 6, '\0');
    for (char& c : value) c = alphabet[rng() % (sizeof alphabet - 1)];
    const std::string key = "v" + std::to_string(i);
    const bool taken = qvncfg::Set(("x." + key).c_str(), value);
    if (!taken) qvncfg::Raw("x")[key] = value;
    values.emplace_back(value, taken);
  }
  qvncfg::RawChanged();
  ASSERT_TRUE(qvncfg::SaveNow());
  qvncfg::ResetForTest();
  qvncfg::Load();
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [value, taken] = values[i];
    EXPECT_EQ(qvncfg::Get(("x.v" + std::to_string(i)).c_str()) == value, taken) << '"' << value << '"';
  }
}

TEST_F(File, Location) {
  struct Case {
    std::optional<std::string> qvn_config, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/t/my.ini", "/x", "/h", "/t/my.ini"},
      {"", "/x", "/h", "/x/qvn/settings.ini"},
      {std::nullopt, "/x", "/h", "/x/qvn/settings.ini"},
      {std::nullopt, "", "/h", "/h/.config/qvn/settings.ini"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/qvn/settings.ini"},
      {std::nullopt, std::nullopt, "", "./settings.ini"},
      {std::nullopt, std::nullopt, std::nullopt, "./settings.ini"},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    Env("QVN_CONFIG", c.qvn_config);
    Env("XDG_CONFIG_HOME", c.xdg);
    Env("HOME", c.home);
    qvncfg::Load();
    EXPECT_EQ(qvncfg::Path(), c.want);
  }
}

TEST_F(File, MigratesLegacyInputFile) {
  // The legacy file is always looked for in the configuration folder, also when
  // QVN_CONFIG names the settings file elsewhere.
  const std::string target = dir_ + "/elsewhere/settings.ini";
  setenv("QVN_CONFIG", target.c_str(), 1);
  WriteAll(ConfigDir() + "/input.ini",
           "[keyboard]\nCross = Return\n[gamepad]\nCross = a\n[video]\nfilter = nearest\n");
  qvncfg::Load();
  EXPECT_EQ(qvncfg::Get("keyboard.cross"), "Return");
  EXPECT_EQ(qvncfg::Get("gamepad.cross"), "a");
  EXPECT_EQ(qvncfg::Get("display.filter"), "nearest");
  // Saved at the first check, without waiting for the debounce.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(qvncfg::SaveTick(false));
  EXPECT_EQ(ReadAll(target), std::string(kFileHeader) +
                                 "\n[display]\nfilter = nearest\n"
                                 "\n[gamepad]\nCross = a\n"
                                 "\n[keyboard]\nCross = Return\n");
}

TEST_F(File, SettingsFileWinsOverLegacy) {
  WriteAll(ConfigDir() + "/input.ini", "[keyboard]\nCross = Return\n");
  LoadText("[display]\ncrt = pvm\n");
  EXPECT_EQ(qvncfg::Get("keyboard.cross"), "");
  EXPECT_FALSE(qvncfg::SaveTick(false));
}

TEST_F(File, VideoFold) {
  struct Case { std::string text; qvncfg::Section display; };
  const Case cases[] = {
      {"[video]\nfilter = nearest\n", {{"filter", "nearest"}}},
      {"[display]\ncrt = pvm\n[video]\nfilter = nearest\nFoo = 1\n",
       {{"Foo", "1"}, {"crt", "pvm"}, {"filter", "nearest"}}},
      {"[video]\nfilter = nearest\n[display]\nFILTER = linear\n", {{"FILTER", "linear"}}},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    LoadText(c.text);
    EXPECT_EQ(qvncfg::Raw("display"), c.display) << c.text;
    EXPECT_FALSE(qvncfg::SaveTick(false)) << "the fold is saved at once";
    EXPECT_EQ(ReadAll(Settings()).find("[video]"), std::string::npos);
  }
}

// A key that nothing reads is named once, with the line it is on, as the user editing the
// file wants; it stays in the store. A "section.key" line before any header says how to
// write it. Keys of the table (in any letter case), keys read without a row, the bindings'
// sections and [video] keys that [display] takes are known.
TEST_F(File, KeysNothingReadsAreNamedWithTheirLine) {
  const std::string path = Settings();
  std::string many = "[display]\n";
  for (int i = 0; i < 25; i++) many += "unknown" + std::to_string(i) + " = 1\n";
  struct Case {
    std::string text;
    std::vector<std::string> said;  // each exactly once
    int lines;                      // log lines about unread keys in all
  } cases[] = {
      {"renderer.native_scale = 4\n[display]\ncrt = pvm\n",
       {path + " line 1: \"renderer.native_scale\" lies outside any section and is not read; write it as "
               "[renderer] and below it native_scale = 4"},
       1},
      {"top = 1\n", {path + " line 1: \"top\" lies outside any section and is not read\n"}, 1},
      {"[renderer]\nnative_scal = 4\n\n# a note\nNative_Scal = 5\n[Display]\nCRT = pvm\nbogus = 1\n",
       {path + " line 2: unknown key \"native_scal\" in [renderer], not read",
        path + " line 8: unknown key \"bogus\" in [display], not read"},
       2},
      {"[display]\r\ncrt = pvm\r\nbad = 1\r\n", {path + " line 3: unknown key \"bad\""}, 1},
      {"[display]\rcrt = pvm\rbad = 1\r", {path + " line 3: unknown key \"bad\""}, 1},
      {"[video]\nfilter = nearest\nfitler = x\n", {path + " line 3: unknown key \"fitler\" in [video]"}, 1},
      {"[keyboard]\nNoSuchKey = CROSS\n[gamepad]\ndeadzone = 8000\nnorth = CROSS\n[debug]\ngs_flush_kb = 0\n"
       "fx_batch = 1\nart_dir = /tmp\n[Renderer]\nNATIVE_SCALE = 3\n",
       {},
       0},
      {many, {path + " line 21: unknown key \"unknown19\"", path + ": 5 more keys that are not read"}, 21},
  };
  for (const Case& c : cases) {
    qvncfg::ResetForTest();
    testing::internal::CaptureStderr();
    LoadText(c.text);
    const std::string log = testing::internal::GetCapturedStderr();
    for (const std::string& said : c.said) {
      const size_t at = log.find(said);
      EXPECT_NE(at, std::string::npos) << said << "\n" << log;
      if (at != std::string::npos) {
        EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "twice: " << said;
      }
    }
    int lines = 0;
    for (size_t at = 0; (at = log.find("not read", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, c.lines) << c.text.substr(0, 60) << "\n" << log;
  }
  // The line outside any section stays in the store, and the scale keeps its default.
  qvncfg::ResetForTest();
  testing::internal::CaptureStderr();
  LoadText("renderer.native_scale = 4\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(qvncfg::Raw(""), (qvncfg::Section{{"renderer.native_scale", "4"}}));
  EXPECT_EQ(qvncfg::Get("renderer.native_scale"), "2");
}

// Each line the reader cannot use as it stands is named once, with its number: a comment
// and a note after a value (a save writes the file anew from the settings, without them),
// a line without '=', a section header without its ']', text after a header. The header
// comment a save writes is not named: every save writes it again. Past 20 such lines the
// rest are counted.
TEST_F(File, LinesTheReaderCannotUseAreNamedWithTheirLine) {
  const std::string path = Settings();
  const std::string text = std::string(kFileHeader) +
                           "\n# mine\n[display]\ncrt = pvm # my choice\n; old = 1\nno equals here\n[renderer\n"
                           "native_scale = 4\n[game] extra\nmovies = 0\n" +
                           kFileHeader;
  testing::internal::CaptureStderr();
  LoadText(text);
  std::string log = testing::internal::GetCapturedStderr();
  const std::string said[] = {
      path + " line 5: the comment \"# mine\" is not kept when the settings are saved\n",
      path + " line 7: the note \"# my choice\" after the value is not kept when the settings are saved\n",
      path + " line 8: the comment \"; old = 1\" is not kept when the settings are saved\n",
      path + " line 9: \"no equals here\" is neither key = value, a section header nor a comment; ignored\n",
      path + " line 10: the section header \"[renderer\" has no closing ']'; taken as [renderer]\n",
      path + " line 12: \"extra\" after the section header [game] is ignored\n",
      path + " line 14: the comment \"# Quorvane Book One PC port settings (written by the in-g...\" is not "
             "kept when the settings are saved\n",
      path + " line 15: the comment",
      path + " line 16: the comment",
  };
  for (const std::string& s : said) {
    const size_t at = log.find(s);
    EXPECT_NE(at, std::string::npos) << s << "\n" << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(s, at + 1), std::string::npos) << "twice: " << s;
    }
  }
  for (int line = 1; line <= 3; ++line)
    EXPECT_EQ(log.find(path + " line " + std::to_string(line) + ":"), std::string::npos) << log;
  EXPECT_EQ(qvncfg::Get("display.crt"), "pvm");
  EXPECT_EQ(qvncfg::Get("renderer.native_scale"), "4");
  EXPECT_EQ(qvncfg::Get("game.movies"), "0");
  // A save keeps the settings, not the comments, and writes its header once.
  ASSERT_TRUE(qvncfg::Set("display.filter", "nearest"));
  ASSERT_TRUE(qvncfg::SaveNow());
  EXPECT_EQ(ReadAll(path), std::string(kFileHeader) +
                               "\n[display]\ncrt = pvm\nfilter = nearest\n"
                               "\n[renderer]\nnative_scale = 4\n"
                               "\n[game]\nmovies = 0\n");
  // What the save wrote reads without a word.
  qvncfg::ResetForTest();
  testing::internal::CaptureStderr();
  qvncfg::Load();
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[qvn-gpu] cfg: " + path + ": 4 entries\n");

  qvncfg::ResetForTest();
  std::string many = "[display]\n";
  for (int i = 0; i < 25; ++i) many += "# note " + std::to_string(i) + "\n";
  testing::internal::CaptureStderr();
  LoadText(many);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(path + " line 21: the comment \"# note 19\""), std::string::npos) << log;
  EXPECT_EQ(log.find("# note 20"), std::string::npos) << log;
  EXPECT_NE(log.find(path + ": 5 more lines like these\n"), std::string::npos) << log;
}

// A value outside its key's allowed values is named once with its line and the value its
// readers get instead (the nearest end of a range, 1 or 0 for the words of a switch, else
// the default); the store and a save keep it as written. Allowed
// values, empty ones (the default) and keys without allowed values are not named.
TEST_F(File, ValuesOutsideTheAllowedOnesAreNamedWithTheirLine) {
  const std::string path = Settings();
  testing::internal::CaptureStderr();
  LoadText(
      "[display]\nwindow_scale = 9\nfullscreen = yes\ncrt = tv\npresent = FIFO\naspect = 16:9\ncrt_strength =\n"
      "[renderer]\nnative_scale = 0\nssaa = 3\nshadow_azimuth = 3.5\n[video]\nfilter = sharp\n"
      "[debug]\nshadow_bias = anything\n[gamepad]\ndeadzone = 99999\n");
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string said[] = {
      " line 2: [display] window_scale = 9 is not one of the allowed values (1..4); 4 is used\n",
      " line 3: [display] fullscreen = yes is not one of the allowed values (0|1); 1 is used\n",
      " line 4: [display] crt = tv is not one of the allowed values (off|scanlines|consumer|trinitron|pvm|shadow); "
      "off is used\n",
      " line 5: [display] present = FIFO is not one of the allowed values (mailbox|fifo|immediate|auto); mailbox "
      "is used\n",
      " line 9: [renderer] native_scale = 0 is not one of the allowed values (1..8); 1 is used\n",
      " line 10: [renderer] ssaa = 3 is not one of the allowed values (1|2|4|8|16); 1 is used\n",
      " line 11: [renderer] shadow_azimuth = 3.5 is not one of the allowed values (0..359); 3 is used\n",
      " line 13: [video] filter = sharp is not one of the allowed values (linear|nearest); linear is used\n",
      " line 17: [gamepad] deadzone = 99999 is not one of the allowed values (0..32000); 32000 is used\n",
  };
  for (const std::string& s : said) {
    const size_t at = log.find(path + s);
    EXPECT_NE(at, std::string::npos) << s << "\n" << log;
    if (at != std::string::npos) {
      EXPECT_EQ(log.find(path + s, at + 1), std::string::npos) << "twice: " << s;
    }
  }
  size_t named = 0;
  for (size_t at = 0; (at = log.find("allowed values", at)) != std::string::npos; ++at) ++named;
  EXPECT_EQ(named, std::size(said)) << log;
  EXPECT_EQ(qvncfg::GetInt("display.window_scale"), 4);
  EXPECT_TRUE(qvncfg::GetBool("display.fullscreen"));
  EXPECT_EQ(qvncfg::Get("display.filter"), "linear");
  EXPECT_EQ(qvncfg::GetInt("gamepad.deadzone"), 32000);
  EXPECT_EQ(qvncfg::Raw("display")["window_scale"], "9");
  ASSERT_TRUE(qvncfg::SaveNow());
  EXPECT_NE(ReadAll(path).find("\nwindow_scale = 9\n"), std::string::npos);
}

// A settings path that is no regular file (a FIFO without a writer, a device that never
// ends, a folder) or a file far larger than any settings file is neither waited on nor
// read: the settings start from their defaults, the path is left as it is and nothing is
// saved. The reason names the path; the menu's footer shows it. A file of exactly 1 MiB is
// read. Each case runs in a child that an alarm ends, should the reading hang.
TEST_F(File, SettingsPathThatIsNoFileIsNeitherReadNorReplaced) {
  const std::string fifo = dir_ + "/fifo.ini", folder = dir_ + "/folder.ini", big = dir_ + "/big.ini",
                    full = dir_ + "/full.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(folder);
  const std::string head = "[display]\ncrt = pvm\n";
  auto padded = [&](size_t size) { return head + "#" + std::string(size - head.size() - 2, 'x') + "\n"; };
  WriteAll(big, padded((1 << 20) + 1));
  WriteAll(full, padded(1 << 20));
  struct Case {
    std::string path, why, crt;
  } cases[] = {
      {fifo, fifo + " is a FIFO, not a regular file", "off"},
      {"/dev/zero", "/dev/zero is a character device, not a regular file", "off"},
      {folder, folder + " is a folder, not a regular file", "off"},
      {big, big + " holds more than 1024 KiB, far more than a settings file", "off"},
      {full, "", "pvm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string out = dir_ + "/out.txt";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      setenv("QVN_CONFIG", c.path.c_str(), 1);
      qvncfg::ResetForTest();
      qvncfg::Load();
      const std::string crt = qvncfg::Get("display.crt");
      qvncfg::Set("display.filter", "nearest");
      const bool saved = qvncfg::SaveNow();
      std::fprintf(stderr, "\ncrt=%s saved=%d error=%s\n", crt.c_str(), saved, qvncfg::SaveError().c_str());
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string log = ReadAll(out);
    ASSERT_TRUE(WIFEXITED(status)) << "the reading did not end\n" << log;
    if (c.why.empty()) {
      EXPECT_NE(log.find("\ncrt=pvm saved=1 error=\n"), std::string::npos) << log;
      continue;
    }
    EXPECT_NE(log.find("[qvn-gpu] cfg: " + c.why + "; the settings start from their defaults and are not saved\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\ncrt=" + c.crt + " saved=0 error=" + c.why + "\n"), std::string::npos) << log;
  }
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ReadAll(big), padded((1 << 20) + 1));
  EXPECT_EQ(TempFiles(dir_), std::vector<std::string>{});
}

TEST_F(File, IgnoredEnvironment) {
  // The variables other components read are no part of the list; names that merely
  // begin like them are.
  const std::vector<std::string> read = {"QVN_FX_OVLOG", "QVN_MOUSE_LOG", "QVN_WORKERS"};
  std::vector<std::string> debug;
  for (const qvncfg::EnvVar& v : qvncfg::DebugEnv()) debug.push_back(v.name);
  EXPECT_EQ(debug, read);
  setenv("QVN_CONFIG", (dir_ + "/s.ini").c_str(), 1);
  setenv("QVN_ZZ_TEST", "1", 1);
  setenv("QVN_CONFIGX", "2", 1);
  setenv("QVN_AA_TEST", "", 1);
  setenv("QVN_WORKERSX", "3", 1);
  for (const std::string& name : read) setenv(name.c_str(), "1", 1);
  qvncfg::Load();
  const auto& ign = qvncfg::IgnoredEnv();
  EXPECT_TRUE(std::is_sorted(ign.begin(), ign.end()));
  for (const char* want : {"QVN_AA_TEST=", "QVN_CONFIGX=2", "QVN_WORKERSX=3", "QVN_ZZ_TEST=1"})
    EXPECT_NE(std::find(ign.begin(), ign.end(), want), ign.end()) << want;
  for (const std::string& e : ign) {
    EXPECT_FALSE(e.starts_with("QVN_CONFIG=")) << e;
    for (const std::string& name : read) EXPECT_FALSE(e.starts_with(name + "=")) << e;
  }
  for (const char* name : {"QVN_ZZ_TEST", "QVN_CONFIGX", "QVN_AA_TEST", "QVN_WORKERSX"}) unsetenv(name);
  for (const std::string& name : read) unsetenv(name.c_str());
}

// A settings file that exists but cannot be read is neither migrated over nor replaced.
TEST_F(File, UnreadableSettingsFileIsKept) {
  fs::create_directories(Settings());  // a folder where the file should be: opens, cannot be read
  WriteAll(ConfigDir() + "/input.ini", "[keyboard]\nCross = Return\n");
  qvncfg::Load();
  EXPECT_EQ(qvncfg::Get("keyboard.cross"), "");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  EXPECT_FALSE(qvncfg::SaveNow());
  EXPECT_TRUE(qvncfg::SaveTick(true)) << "the change stays unsaved";
  EXPECT_TRUE(fs::is_directory(Settings()));
  EXPECT_EQ(TempFiles(ConfigDir()), std::vector<std::string>{});
}

TEST_F(File, GoldenFile) {
  qvncfg::ResetForTest(dir_ + "/g.ini");
  ASSERT_TRUE(qvncfg::Set("mouse.field", "click"));
  ASSERT_TRUE(qvncfg::Set("zeta.b", "2"));
  ASSERT_TRUE(qvncfg::Set("display.crt", "#hash#kept"));
  ASSERT_TRUE(qvncfg::Set("display.Aspect", "16:9"));
  ASSERT_TRUE(qvncfg::Set("nodot", "x"));
  qvncfg::Raw("Keyboard")["Cross"] = "Return";
  qvncfg::Raw("keyboard")["cross"] = "Space";  // twins differing in case are both written
  qvncfg::Raw("gamepad")["gone"] = "1";
  qvncfg::Raw("gamepad").clear();               // emptied sections are not written
  qvncfg::Raw("alpha");                          // nor sections that never held anything
  ASSERT_TRUE(qvncfg::Set("debug.log", ""));
  ASSERT_TRUE(qvncfg::Set("Alpha.a", "1"));
  qvncfg::RawChanged();
  ASSERT_TRUE(qvncfg::SaveNow());
  EXPECT_EQ(ReadAll(dir_ + "/g.ini"), std::string(kFileHeader) +
                                          "\n[display]\nAspect = 16:9\ncrt = #hash#kept\n"
                                          "\n[keyboard]\nCross = Return\ncross = Space\n"
                                          "\n[debug]\nlog = \n"
                                          "\n[mouse]\nfield = click\n"
                                          "\n[zeta]\nb = 2\n"
                                          "\n[]\nnodot = x\n"
                                          "\n[alpha]\na = 1\n");
  EXPECT_EQ(TempFiles(dir_), std::vector<std::string>{});
}

TEST_F(File, SaveThenLoadGivesTheSameStore) {
  setenv("QVN_CONFIG", (dir_ + "/a/b/c/settings.ini").c_str(), 1);
  qvncfg::Load();
  for (int i = 0; const qvncfg::Entry* e = qvncfg::At(i); ++i)
    ASSERT_TRUE(qvncfg::Set(e->key, std::string("v") + std::to_string(i) + "#x"));
  ASSERT_TRUE(qvncfg::Set("keyboard.Cross", "Return"));
  ASSERT_TRUE(qvncfg::Set("custom.Key", "\xE2\x9C\x93 value=with=signs"));
  ASSERT_TRUE(qvncfg::Set("top", "level"));
  ASSERT_TRUE(qvncfg::SaveNow());  // creates the missing folders a/b/c
  const std::string first = ReadAll(qvncfg::Path());
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b/c"));

  qvncfg::ResetForTest();
  qvncfg::Load();
  // The texts as they were stored (the getters of a row with allowed values give those).
  for (int i = 0; const qvncfg::Entry* e = qvncfg::At(i); ++i) {
    const std::string key = e->key;
    const size_t dot = key.find('.');
    EXPECT_EQ(qvncfg::Raw(key.substr(0, dot).c_str())[key.substr(dot + 1)], std::string("v") + std::to_string(i) + "#x");
  }
  EXPECT_EQ(qvncfg::Get("keyboard.cross"), "Return");
  EXPECT_EQ(qvncfg::Get("custom.key"), "\xE2\x9C\x93 value=with=signs");
  EXPECT_EQ(qvncfg::Get("top"), "level");
  ASSERT_TRUE(qvncfg::SaveNow());
  EXPECT_EQ(ReadAll(qvncfg::Path()), first);
}

TEST_F(File, BareFileNameSavesInCurrentFolder) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  qvncfg::ResetForTest("plain.ini");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  EXPECT_TRUE(qvncfg::SaveNow());
  fs::current_path(old);
  EXPECT_NE(ReadAll(dir_ + "/plain.ini").find("crt = pvm"), std::string::npos);
}

TEST_F(File, Debounce) {
  g_now = 1000 * kMs;
  qvncfg::SetClockForTest(FakeNow);
  const std::string path = dir_ + "/d.ini";
  qvncfg::ResetForTest(path);
  EXPECT_FALSE(qvncfg::SaveTick(false)) << "nothing changed";
  EXPECT_FALSE(qvncfg::SaveTick(true));
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  g_now += 300 * kMs;
  ASSERT_TRUE(qvncfg::Set("display.crt", "shadow"));
  struct Step { int64_t at_ms; bool unsaved; };
  // Measured from the second change.
  for (Step s : {Step{0, true}, Step{300, true}, Step{599, true}, Step{600, true}}) {
    g_now = 1300 * kMs + s.at_ms * kMs;
    EXPECT_EQ(qvncfg::SaveTick(false), s.unsaved) << s.at_ms;
    EXPECT_FALSE(fs::exists(path)) << s.at_ms;
  }
  g_now = 1300 * kMs + 600 * kMs + 1;
  EXPECT_FALSE(qvncfg::SaveTick(false));
  EXPECT_NE(ReadAll(path).find("crt = shadow"), std::string::npos);
  fs::remove(path);
  EXPECT_FALSE(qvncfg::SaveTick(false));
  EXPECT_FALSE(fs::exists(path)) << "saved once";

  // Forced: at once.
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  EXPECT_FALSE(qvncfg::SaveTick(true));
  EXPECT_NE(ReadAll(path).find("crt = pvm"), std::string::npos);
}

// A save that fails keeps the change pending, and the tick retries it after the debounce.
TEST_F(File, FailedSaveIsRetried) {
  g_now = 1000 * kMs;
  qvncfg::SetClockForTest(FakeNow);
  const std::string blocker = dir_ + "/blocker";
  WriteAll(blocker, "a file where a folder should be");
  const std::string path = blocker + "/settings.ini";
  qvncfg::ResetForTest(path);
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  EXPECT_FALSE(qvncfg::SaveNow());
  EXPECT_TRUE(qvncfg::SaveTick(false));
  g_now += 601 * kMs;
  EXPECT_TRUE(qvncfg::SaveTick(false)) << "fails again";
  fs::remove(blocker);
  EXPECT_TRUE(qvncfg::SaveTick(false)) << "waits out the debounce after the failure";
  g_now += 601 * kMs;
  EXPECT_FALSE(qvncfg::SaveTick(false));
  EXPECT_NE(ReadAll(path).find("crt = pvm"), std::string::npos);
}

// Something other than this save's own file at a temporary path (here links to /dev/full,
// one where this process's save makes its file first, one with another saver's name) is
// neither written through nor removed: the temporary file is made exclusively, under a
// name of its own, so the save goes on under the next name and leaves the links and the
// link's target as they were.
TEST_F(File, LinkAtTheTemporaryPathIsNotWrittenThrough) {
  const std::string path = dir_ + "/w.ini";
  WriteAll(path, "[display]\ncrt = pvm\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  struct stat full_before;
  ASSERT_EQ(stat("/dev/full", &full_before), 0);
  const std::string mine = OwnTemp(path), other = path + ".tmp.1";
  ASSERT_EQ(symlink("/dev/full", mine.c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", other.c_str()), 0);
  qvncfg::ResetForTest(path);
  ASSERT_TRUE(qvncfg::Set("display.crt", "shadow"));
  EXPECT_TRUE(qvncfg::SaveNow());
  EXPECT_NE(ReadAll(path).find("crt = shadow\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_symlink(mine));
  EXPECT_TRUE(fs::is_symlink(other));
  EXPECT_EQ(TempFiles(dir_), (std::vector<std::string>{"w.ini.tmp.1", fs::path(mine).filename().string()}));
  // The old file's mode never goes to a device a temporary path names.
  struct stat full_after;
  ASSERT_EQ(stat("/dev/full", &full_after), 0);
  EXPECT_EQ(full_after.st_mode, full_before.st_mode);
}

// The failure a save reports stays until a save succeeds, for the menu to show; the log
// says it once, however often the tick retries.
TEST_F(File, SaveErrorStaysUntilASaveSucceeds) {
  g_now = 1000 * kMs;
  qvncfg::SetClockForTest(FakeNow);
  const std::string blocker = dir_ + "/blocker";
  WriteAll(blocker, "a file where a folder should be");
  qvncfg::ResetForTest(blocker + "/settings.ini");
  EXPECT_EQ(qvncfg::SaveError(), "");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  const std::string why = "cannot write " + OwnTemp(blocker + "/settings.ini") + ": " + std::strerror(ENOTDIR);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    g_now += 601 * kMs;
    EXPECT_TRUE(qvncfg::SaveTick(false));
    EXPECT_EQ(qvncfg::SaveError(), why);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[qvn-gpu] cfg: " + why + "\n");
  fs::remove(blocker);
  g_now += 601 * kMs;
  EXPECT_FALSE(qvncfg::SaveTick(false));
  EXPECT_EQ(qvncfg::SaveError(), "");
}

// A settings path that leads (itself or through links) to anything but a regular file is
// never replaced: the save is refused, says why once and leaves the node and no temporary
// file behind. A device node takes root to make; without it that case is left out.
TEST_F(File, OnlyARegularFileIsReplaced) {
  struct Case {
    const char* name;
    bool link;     // the settings path is a link to the node
    mode_t type;   // the node's type
    const char* kind;
  };
  const Case cases[] = {
      {"fifo", false, S_IFIFO, "a FIFO"},
      {"linked_fifo", true, S_IFIFO, "a FIFO"},
      {"linked_device", true, S_IFCHR, "a character device"},
      {"linked_folder", true, S_IFDIR, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string node = dir_ + "/" + c.name + ".node";
    int made = -1;
    if (c.type == S_IFDIR)
      made = mkdir(node.c_str(), 0755);
    else
      made = mknod(node.c_str(), c.type | 0666, c.type == S_IFCHR ? makedev(1, 3) : 0);  // (1, 3): the null device
    if (made != 0) {
      ASSERT_EQ(c.type, S_IFCHR) << std::strerror(errno);
      continue;  // no device node without root
    }
    const std::string path = c.link ? dir_ + "/" + c.name + ".ini" : node;
    if (c.link) {
      ASSERT_EQ(symlink(node.c_str(), path.c_str()), 0);
    }
    qvncfg::ResetForTest(path);
    ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qvncfg::SaveNow());
    EXPECT_TRUE(qvncfg::SaveTick(true)) << "still unsaved";
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string why = "not saving: " + node + " is " + c.kind + ", not a regular file";
    EXPECT_EQ(log, "[qvn-gpu] cfg: " + why + "\n");
    EXPECT_EQ(qvncfg::SaveError(), why);
    struct stat st;
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(path));
    }
    EXPECT_EQ(TempFiles(dir_), std::vector<std::string>{});
  }
}

// In a child: drop to an unprivileged user when running as root (file modes bind only such
// a user), then run. Exit status 77 when no unprivileged user can be had.
constexpr uid_t kNobody = 65534;
template <typename Body>
pid_t AsUser(Body body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(77);
  if (geteuid() == 0) _exit(77);
  body();
  _exit(0);
}

// A filter that kills this process at its first fsync call: a save interrupted after its
// temporary file was made and written, before the rename. False when filters cannot be set.
bool KillAtFsync() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A read-only settings file, a save killed between making its temporary file and the
// rename, then another save by the same (unprivileged) user: the second save succeeds,
// the file holds the new value and stays read-only. The killed save's temporary file is
// no other saver's to remove (it might still be writing it); the second leaves none.
TEST_F(File, KilledSaveOfReadOnlyFileDoesNotBlockTheNext) {
  const std::string home = dir_ + "/user";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  const std::string path = home + "/settings.ini";
  WriteAll(path, "[display]\ncrt = pvm\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  auto save = [&](const char* value, bool killed) {
    return AsUser([&] {
      if (killed && !KillAtFsync()) _exit(78);
      qvncfg::ResetForTest(path);
      qvncfg::Set("display.crt", value);
      _exit(qvncfg::SaveNow() ? 0 : 1);
    });
  };
  int status = 0;
  pid_t pid = save("shadow", true);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as an unprivileged user";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot stop a save at its fsync (no seccomp)";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
  EXPECT_EQ(ReadAll(path), "[display]\ncrt = pvm\n") << "the killed save replaced the file";
  const std::string left = "settings.ini.tmp." + std::to_string(pid);
  ASSERT_EQ(TempFiles(home), std::vector<std::string>{left}) << "the killed save left no temporary file";

  pid = save("shadow_mask", false);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second save failed";
  EXPECT_NE(ReadAll(path).find("crt = shadow_mask\n"), std::string::npos) << ReadAll(path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(TempFiles(home), std::vector<std::string>{left});
}

// Saved by root, another user's private file stays that user's, with its group and mode,
// so its owner can still read it.
TEST_F(File, RootKeepsTheOwnerOfAUsersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string path = dir_ + "/user.ini";
  WriteAll(path, "[display]\ncrt = pvm\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  qvncfg::ResetForTest(path);
  ASSERT_TRUE(qvncfg::Set("display.crt", "shadow"));
  ASSERT_TRUE(qvncfg::SaveNow());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const pid_t pid = AsUser([&] { _exit(ReadAll(path).find("crt = shadow") != std::string::npos ? 0 : 1); });
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the owner cannot read the saved file";
}

// A save that runs into the file-size limit (EFBIG, as a full disk gives ENOSPC) keeps the
// old file whole and logs the reason; a temporary file that cannot be created says why too.
TEST_F(File, SaveFailuresSayWhy) {
  const std::string path = dir_ + "/big.ini";
  const std::string old_text = "[display]\ncrt = pvm\n";
  WriteAll(path, old_text);
  const std::string log_path = dir_ + "/stderr.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log_fd, 2);
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    qvncfg::ResetForTest(path);
    qvncfg::Set("display.pad", std::string(4096, 'p'));
    _exit(qvncfg::SaveNow() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed";
  const std::string log = ReadAll(log_path);
  EXPECT_NE(log.find("FAILED to save " + path + ": " + std::strerror(EFBIG)), std::string::npos) << log;
  EXPECT_EQ(ReadAll(path), old_text);
  EXPECT_EQ(TempFiles(dir_), std::vector<std::string>{}) << "the part-written file is removed";

  const std::string blocker = dir_ + "/blocker";
  WriteAll(blocker, "a file where a folder should be");
  qvncfg::ResetForTest(blocker + "/settings.ini");
  ASSERT_TRUE(qvncfg::Set("display.crt", "pvm"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qvncfg::SaveNow());
  const std::string open_log = testing::internal::GetCapturedStderr();
  EXPECT_NE(open_log.find("cannot write " + OwnTemp(blocker + "/settings.ini") + ": " + std::strerror(ENOTDIR)),
            std::string::npos)
      << open_log;
}

TEST_F(File, SymlinkIsWrittenThrough) {
  for (bool relative : {true, false}) {
    const std::string real_dir = dir_ + (relative ? "/real" : "/abs");
    WriteAll(real_dir + "/target.ini", "[display]\ncrt = pvm\n");
    fs::create_directories(ConfigDir());
    fs::remove(Settings());
    const std::string link_text = relative ? "../real/target.ini" : real_dir + "/target.ini";
    ASSERT_EQ(symlink(link_text.c_str(), Settings().c_str()), 0);
    qvncfg::ResetForTest();
    qvncfg::Load();
    EXPECT_EQ(qvncfg::Get("display.crt"), "pvm");
    ASSERT_TRUE(qvncfg::Set("display.crt", "shadow"));
    ASSERT_TRUE(qvncfg::SaveNow());
    EXPECT_TRUE(fs::is_symlink(Settings()));
    EXPECT_NE(ReadAll(real_dir + "/target.ini").find("crt = shadow"), std::string::npos);
  }
}

// Any bytes in the file load without harm, and what is saved reads back to the same store.
TEST_F(File, ArbitraryBytesSettle) {
  std::mt19937 rng(12345);
  const char alphabet[] = "ab[]=# \t\r\n;.Z\x01\xff\x80";
  for (int round = 0; round < 150; ++round) {
    std::string text(rng() % 600, '\0');
    for (char& c : text)
      c = rng() % 4 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
    qvncfg::ResetForTest();
    LoadText(text);
    for (int i = 0; const qvncfg::Entry* e = qvncfg::At(i); ++i) {
      qvncfg::GetInt(e->key);
      qvncfg::GetBool(e->key);
      qvncfg::CStr(e->key);
    }
    ASSERT_TRUE(qvncfg::SaveNow());
    const std::string once = ReadAll(Settings());
    qvncfg::ResetForTest();
    qvncfg::Load();
    ASSERT_TRUE(qvncfg::SaveNow());
    ASSERT_EQ(ReadAll(Settings()), once) << "round " << round;
  }
}

// Two processes saving one settings file (two instances, or the game's own tool beside
// this one) while a third reads it: every save succeeds and says so, the reader only ever
// finds a whole file, and neither saver leaves a temporary file behind.
TEST_F(File, TwoSaversAndAReaderSeeOnlyWholeFiles) {
  const std::string path = dir_ + "/shared.ini";
  const std::string pad(16 * 1024, 'p');
  // A whole file holds the same mark at its start and at its end, and the pad between.
  auto whole = [&](const std::string& text) {
    const size_t a = text.find("[display]\nbegin = "), z = text.rfind("\n[zend]\nend = ");
    if (text.rfind(kFileHeader, 0) != 0 || a == std::string::npos || z == std::string::npos) return false;
    const std::string first = text.substr(a + 18, text.find('\n', a + 18) - a - 18);
    return text.substr(z + 14) == first + "\n" && text.find("pad = " + pad + "\n") != std::string::npos;
  };
  auto put = [&](const std::string& mark) {
    qvncfg::Set("display.begin", mark);
    qvncfg::Set("display.pad", pad);
    qvncfg::Set("zend.end", mark);
  };
  qvncfg::ResetForTest(path);
  put("start");
  ASSERT_TRUE(qvncfg::SaveNow());
  constexpr int kSaves = 300;
  pid_t savers[2];
  for (int s = 0; s < 2; ++s) {
    savers[s] = fork();
    ASSERT_GE(savers[s], 0);
    if (savers[s] == 0) {
      const int log_fd = open((dir_ + "/saver" + std::to_string(s) + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log_fd, 2);
      qvncfg::ResetForTest(path);
      int failed = 0;
      for (int n = 1; n <= kSaves; ++n) {
        put(std::to_string(s) + "-" + std::to_string(n));
        failed += !qvncfg::SaveNow();
      }
      _exit(failed == 0 ? 0 : 1);
    }
  }
  int reads = 0, broken = 0, running = 2, status[2] = {-1, -1};
  std::string seen;
  while (running > 0) {
    const std::string text = ReadAll(path);
    ++reads;
    if (!whole(text) && broken++ == 0) seen = std::to_string(text.size()) + " bytes: " + text.substr(0, 300);
    for (int s = 0; s < 2; ++s)
      if (status[s] == -1 && waitpid(savers[s], &status[s], WNOHANG) == savers[s]) --running;
  }
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; the first: " << seen;
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(WIFEXITED(status[s]) && WEXITSTATUS(status[s]) == 0) << "a save failed";
    const std::string log = ReadAll(dir_ + "/saver" + std::to_string(s) + ".log");
    size_t saved = 0;
    for (size_t at = 0; (at = log.find("cfg: saved " + path + "\n", at)) != std::string::npos; ++at) ++saved;
    EXPECT_EQ(saved, static_cast<size_t>(kSaves)) << log.substr(0, 2000);
  }
  EXPECT_TRUE(whole(ReadAll(path)));
  EXPECT_EQ(TempFiles(dir_), std::vector<std::string>{});
}

// Killing a saving process at any moment leaves the old or the new file, never a part.
TEST_F(File, KilledSaveLeavesWholeFile) {
  const std::string path = dir_ + "/k.ini";
  const std::string pad(64 * 1024, 'p');
  auto whole = [&](const std::string& text) {
    // Each saved file holds the same number at its start and at its end.
    size_t a = text.find("[display]\nbegin = "), z = text.rfind("\n[zend]\nend = ");
    if (text.rfind(kFileHeader, 0) != 0 || a == std::string::npos || z == std::string::npos) return false;
    std::string first = text.substr(a + 18, text.find('\n', a + 18) - a - 18);
    return text.substr(z + 14) == first + "\n" && text.find("pad = " + pad + "\n") != std::string::npos;
  };
  qvncfg::ResetForTest(path);
  ASSERT_TRUE(qvncfg::Set("display.begin", "0"));
  ASSERT_TRUE(qvncfg::Set("display.pad", pad));
  ASSERT_TRUE(qvncfg::Set("zend.end", "0"));
  ASSERT_TRUE(qvncfg::SaveNow());
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 2);
      for (int n = 1;; ++n) {
        qvncfg::Set("display.begin", std::to_string(n));
        qvncfg::Set("zend.end", std::to_string(n));
        qvncfg::SaveNow();
      }
    }
    usleep(200 + rng() % 3000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(whole(ReadAll(path))) << "round " << round;
  }
}

}  // namespace
