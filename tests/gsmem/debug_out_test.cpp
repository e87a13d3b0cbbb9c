// The debug-file writer: folders made private, planted folders and files refused or
// skipped without touching what they point at, the shared byte budget and the free-space
// stop, and PNGs that decode back to the pixels given.
#include "gsmem/debug_out.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every line the writer reports through Capture lands here. SetUp clears it, so each test counts
// only its own messages, and refusals are checked to say exactly one line.
std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.push_back(line); }

// Each test gets a fresh folder made by mkdtemp, a 4 GiB budget and no free-space floor. TearDown
// closes the Dir and puts the floor back at 1 GiB.
class DebugOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/qvn_debug_out_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    g_lines.clear();
    qvndebug::SetBudget(uint64_t{4} << 30);
    qvndebug::SetMinFree(0);
  }
  void TearDown() override {
    qvndebug::Close(dir_);
    // SetBudget and SetMinFree take no Dir, so their settings are shared by every test in the
    // process and must be reset here.
    qvndebug::SetMinFree(uint64_t{1} << 30);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }
  std::string P(const std::string& name) const { return root_ + "/" + name; }
  // lstat reports a symlink's own mode rather than its target's. The mask keeps the permission and
  // special bits and drops the file type. 0xFFFFFFFF marks a missing path and never equals an
  // expected mode.
  static uint32_t Mode(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  std::string root_;
  qvndebug::Dir dir_;
};

TEST_F(DebugOut, AbsentFolderIsMadePrivateAndFilesAre0600) {
  // With umask 0, a folder created with wide mode bits would stay wide. Expecting 0700 shows the
  // writer sets the mode itself. The umask is restored before any assertion can return early.
  const mode_t old = umask(0);  // a permissive umask must not widen anything
  const std::string d = P("out");
  const bool opened = qvndebug::Open(dir_, d.c_str(), Capture);
  umask(old);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Mode(d), 0700u);
  ASSERT_TRUE(qvndebug::Write(dir_, "a.bin", "hello", 5));
  EXPECT_EQ(Mode(d + "/a.bin"), 0600u);
  EXPECT_EQ(Read(d + "/a.bin"), "hello");
  // A second write replaces the first whole.
  ASSERT_TRUE(qvndebug::Write(dir_, "a.bin", "hi", 2));
  EXPECT_EQ(Read(d + "/a.bin"), "hi");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(DebugOut, OurFolderAt0755IsUsedAndOldFilesBecome0600) {
  const std::string d = P("out");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // The chmod pins 0755 even if the process umask narrowed what mkdir gave.
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  Put(d + "/old.bin", "old contents");
  ASSERT_EQ(chmod((d + "/old.bin").c_str(), 0644), 0);
  ASSERT_TRUE(qvndebug::Open(dir_, d.c_str(), Capture));
  EXPECT_EQ(Mode(d), 0755u);  // an existing folder is not changed
  ASSERT_TRUE(qvndebug::Write(dir_, "old.bin", "new", 3));
  EXPECT_EQ(Read(d + "/old.bin"), "new");
  // Rewriting the file narrows it from 0644 to 0600, while the folder keeps 0755.
  EXPECT_EQ(Mode(d + "/old.bin"), 0600u);
}

TEST_F(DebugOut, PlantedOrUnsafeFoldersAreRefusedWithOneLine) {
  // A symlink to a folder: refused, and the target gets nothing.
  const std::string target = P("target");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // The link points at a real folder, so the test can check that the target stays empty and keeps
  // 0700.
  ASSERT_EQ(symlink(target.c_str(), P("link").c_str()), 0);
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {P("link"), "symbolic link"},
      {P("open"), "group or others may write"},  // made 0777 below
      {P("file"), "not a folder"},
      {P("missing/deeper"), "cannot create"},
  };
  // mkdir's 0777 is cut by the umask, so chmod makes the folder writable by group and others for
  // real.
  ASSERT_EQ(mkdir(P("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(P("open").c_str(), 0777), 0);
  Put(P("file"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    g_lines.clear();
    EXPECT_FALSE(qvndebug::Open(dir_, c.path.c_str(), Capture));
    // A refused Open leaves fd at -1. This is what makes the later Write and WritePngWords calls
    // fail without a further message.
    EXPECT_EQ(dir_.fd, -1);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find(c.reason), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[0].find(c.path), std::string::npos) << g_lines[0];
    // Writes into a refused folder do nothing and say nothing more.
    EXPECT_FALSE(qvndebug::Write(dir_, "a.bin", "x", 1));
    EXPECT_FALSE(qvndebug::WritePngWords(dir_, "a.png", 1, 1, nullptr, false));
    EXPECT_EQ(g_lines.size(), 1u);
  }
  EXPECT_FALSE(Exists(target + "/a.bin"));
  EXPECT_EQ(Mode(target), 0700u);
  EXPECT_EQ(Mode(P("open")), 0777u);
  EXPECT_EQ(Read(P("file")), "x");
}

TEST_F(DebugOut, FolderOfAnotherUserIsRefused) {
  // Giving the folder to uid 65534 needs root. The refusal line must name that uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const std::string d = P("theirs");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(qvndebug::Open(dir_, d.c_str(), Capture));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("owned by uid 65534"), std::string::npos) << g_lines[0];
}

TEST_F(DebugOut, PlantedFileSymlinkIsSkippedAndItsTargetKept) {
  const std::string d = P("out");
  ASSERT_TRUE(qvndebug::Open(dir_, d.c_str(), Capture));
  const std::string victim = P("victim.txt");
  Put(victim, "precious");
  // The symlink is planted under the name about to be written; following it would overwrite
  // victim.txt.
  ASSERT_EQ(symlink(victim.c_str(), (d + "/shot.png").c_str()), 0);
  const uint32_t px[4] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF};
  EXPECT_FALSE(qvndebug::WritePngWords(dir_, "shot.png", 2, 2, px, false));
  EXPECT_FALSE(qvndebug::Write(dir_, "shot.png", "x", 1));
  EXPECT_EQ(Read(victim), "precious");
  // There are two lines, one for the refused PNG and one for the refused raw write.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].find("symbolic link"), std::string::npos) << g_lines[0];
  // Other files of the same folder are still written; names with a slash never are.
  EXPECT_TRUE(qvndebug::WritePngWords(dir_, "other.png", 2, 2, px, false));
  // Names with a slash, or "..", are refused and create nothing outside the folder.
  EXPECT_FALSE(qvndebug::Write(dir_, "../escape.bin", "x", 1));
  EXPECT_FALSE(qvndebug::Write(dir_, "..", "x", 1));
  EXPECT_FALSE(Exists(P("escape.bin")));
}

// A hard link planted under a file's name: the file it shares is neither cut, re-moded
// nor written through; once the extra name is gone the file is written as usual.
TEST_F(DebugOut, PlantedHardLinkIsSkippedAndItsFileKept) {
  const std::string d = P("out");
  ASSERT_TRUE(qvndebug::Open(dir_, d.c_str(), Capture));
  const std::string victim = P("victim.txt");
  Put(victim, "precious");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  // The hard link raises the victim's link count to 2, which the writer reports and refuses to
  // write through.
  ASSERT_EQ(link(victim.c_str(), (d + "/motion.bin").c_str()), 0);
  EXPECT_FALSE(qvndebug::Write(dir_, "motion.bin", "overwritten", 11));
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Mode(victim), 0644u);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("motion.bin skipped: it has 2 links"), std::string::npos) << g_lines[0];
  // With the victim's name gone, motion.bin has a single link, so the write goes ahead and the
  // file gets 0600.
  ASSERT_EQ(unlink(victim.c_str()), 0);
  EXPECT_TRUE(qvndebug::Write(dir_, "motion.bin", "new", 3));
  EXPECT_EQ(Read(d + "/motion.bin"), "new");
  EXPECT_EQ(Mode(d + "/motion.bin"), 0600u);
}

TEST_F(DebugOut, PngsHoldTheGivenPixels) {
  ASSERT_TRUE(qvndebug::Open(dir_, P("out").c_str(), Capture));
  const uint32_t w = 3, h = 2;
  // Channel c of the decoded PNG is byte c of the word, low byte first. For example, 0x80112233
  // decodes as 0x33, 0x22, 0x11 with alpha 0x80.
  const uint32_t px[w * h] = {0x80112233, 0x00445566, 0xFF778899, 0x12ABCDEF, 0x7F010203, 0xFFFEFDFC};
  // Both passes write p.png, so the second PNG replaces the first.
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha);
    ASSERT_TRUE(qvndebug::WritePngWords(dir_, "p.png", w, h, px, alpha));
    int x = 0, y = 0, n = 0;
    unsigned char* got = stbi_load(P("out/p.png").c_str(), &x, &y, &n, 0);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(x, 3);
    ASSERT_EQ(y, 2);
    // Without alpha the PNG has 3 channels, so the top byte of each word is not checked.
    ASSERT_EQ(n, alpha ? 4 : 3);
    for (uint32_t i = 0; i < w * h; ++i)
      for (int c = 0; c < n; ++c) EXPECT_EQ(got[i * n + c], (px[i] >> (8 * c)) & 0xFF) << i << " " << c;
    stbi_image_free(got);
  }
}

TEST_F(DebugOut, BudgetAndFreeSpaceStopWritingAndSayItOnce) {
  ASSERT_TRUE(qvndebug::Open(dir_, P("out").c_str(), Capture));
  const std::string kb(1000, 'x');
  // The budget counts what earlier tests already used, hence Used() + 2500. Two writes of 1000
  // reach 2000. A third would make 3000 and is refused, and it uses nothing: 500 more then reaches
  // exactly 2500 and is allowed. One further byte is over.
  qvndebug::SetBudget(qvndebug::Used() + 2500);
  EXPECT_TRUE(qvndebug::Write(dir_, "1", kb.data(), kb.size()));
  EXPECT_TRUE(qvndebug::Write(dir_, "2", kb.data(), kb.size()));
  EXPECT_FALSE(qvndebug::Write(dir_, "3", kb.data(), kb.size()));
  EXPECT_TRUE(qvndebug::Write(dir_, "4", kb.data(), 500));  // what is left still fits
  EXPECT_FALSE(qvndebug::Write(dir_, "5", kb.data(), 1));
  const uint32_t px = 0;
  EXPECT_FALSE(qvndebug::WritePngWords(dir_, "6.png", 1, 1, &px, false));
  EXPECT_FALSE(Exists(P("out/3")));
  EXPECT_FALSE(Exists(P("out/5")));
  EXPECT_FALSE(Exists(P("out/6.png")));
  // Three writes were refused, yet the budget stop is reported only once.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("budget of"), std::string::npos) << g_lines[0];

  g_lines.clear();
  qvndebug::SetBudget(uint64_t{4} << 30);
  // A floor of 2^62 bytes is met by no disk, forcing the free-space stop whatever the real free
  // space.
  qvndebug::SetMinFree(uint64_t{1} << 62);  // more than any disk
  EXPECT_FALSE(qvndebug::Write(dir_, "7", kb.data(), 10));
  EXPECT_FALSE(qvndebug::WritePngWords(dir_, "8.png", 1, 1, &px, false));
  EXPECT_FALSE(Exists(P("out/7")));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("free"), std::string::npos) << g_lines[0];
  // The stop is not latched: once the floor is lowered, the same name 7 is written.
  qvndebug::SetMinFree(0);  // space back: writing goes on
  EXPECT_TRUE(qvndebug::Write(dir_, "7", kb.data(), 10));
}

}  // namespace
