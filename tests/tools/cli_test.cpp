// The tools' command line: the strict readers of tools/bench_settings.h, and each tool run
// with --help (the usage on standard output, exit code 0), a wrong option (named, with the
// usage, exit code 2) and numbers it must refuse (the same), nothing started.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench_settings.h"

namespace {

using namespace qvnbenchtool;

// Checks the strict readers: every refused text must return false and leave the target as it was,
// and 77 lies outside every range tried here, so no accepted parse could produce it.
TEST(ToolsCli, NumbersAreReadStrictly) {
  struct WholeCase {
    const char* text;
    bool ok;
    int want;
  } wholes[] = {
      {"5", true, 5},    {"0", true, 0},      {"-3", true, -3},   {"10", true, 10},   {"11", false, 0},
      {"-11", false, 0}, {" 5", false, 0},    {"5 ", false, 0},   {"+5", false, 0},   {"0x10", false, 0},
      {"010", true, 10}, {"5x", false, 0},    {"", false, 0},     {"-", false, 0},    {"1e1", false, 0},
      {"5.0", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const WholeCase& c : wholes) {
    int v = 77;
    // The cases set the whole-number rules: decimal digits with an optional minus sign, leading
    // zeros read as decimal ("010" is 10), bounds inclusive (10 passes, 11 fails), and no plus
    // sign, spaces, hex, exponent, fraction or overflow.
    EXPECT_EQ(Whole(c.text, -10, 10, &v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.want : 77) << '"' << c.text << '"';
  }
  uint32_t u = 0;
  // A minus sign is refused for an unsigned target even though the range starts at 0.
  EXPECT_FALSE(Whole<uint32_t>("-1", 0, 100, &u));
  uint64_t big = 0;
  // The largest 64-bit value passes and one more fails, so overflow at the type's edge is caught,
  // not only by the range.
  EXPECT_TRUE(Whole<uint64_t>("18446744073709551615", 0, UINT64_MAX, &big));
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_FALSE(Whole<uint64_t>("18446744073709551616", 0, UINT64_MAX, &big));

  struct RealCase {
    const char* text;
    bool ok;
    double want;
  } reals[] = {
      {"125", true, 125},   {"12.5", true, 12.5}, {".5", true, 0.5},   {"-2", true, -2},    {"1e2", true, 100},
      {"2.5E-1", true, 0.25}, {"inf", false, 0},  {"-inf", false, 0},  {"nan", false, 0},  {"0x10", false, 0},
      {" 5", false, 0},     {"5 ", false, 0},     {"+5", false, 0},    {"", false, 0},     {"1e400", false, 0},
      {"1001", false, 0},   {"5ms", false, 0},    {"1..2", false, 0},  {"-", false, 0},
  };
  for (const RealCase& c : reals) {
    double v = 77;
    // Reals accept a leading dot and an exponent, but refuse inf, nan, hex and 1e400, which
    // overflows a double; 1001 is refused only by the bound.
    EXPECT_EQ(Real(c.text, -1000, 1000, &v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.want : 77) << '"' << c.text << '"';
  }

  // A flag is exactly "1" or "0"; anything else, padded or zero-led, is refused.
  for (const char* text : {"yes", "no", "on", "true", "2", "", " 1", "01", "1 "}) {
    bool b = false;
    EXPECT_FALSE(Flag(text, &b)) << '"' << text << '"';
  }
  bool b = false;
  // The `&& b` checks both the result and the value written.
  EXPECT_TRUE(Flag("1", &b) && b);
  EXPECT_TRUE(Flag("0", &b) && !b);

  std::vector<int> list;
  EXPECT_TRUE(WholeList("2,4", 1, 8, &list));
  EXPECT_EQ(list, (std::vector<int>{2, 4}));
  // Lists are comma-separated with no empty item, no spaces and every item in range: "9" fails
  // only because the bound is 8.
  for (const char* text : {"", "2,", ",2", "2,,4", "2, 4", "9", "2;4", "0x2"})
    EXPECT_FALSE(WholeList(text, 1, 8, &list)) << '"' << text << '"';
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Ran {
  int code = -1;  // exit code, -1 when it did not exit
  std::string out, err;
};

// The tool run with one argument, without a display (so nothing could open a window), in
// a process group of its own: a tool that takes the argument and starts its run (which a
// refused one never does) is stopped, with what it started, after 30 s and reads as not
// having exited.
Ran RunTool(const char* exe, const std::string& arg) {
  char tmpl[] = "/tmp/qvn_tools_cli_XXXXXX";
  Ran r;
  // If the temporary directory cannot be made, the caller gets code -1 and empty outputs.
  if (!mkdtemp(tmpl)) return r;
  const std::string dir = tmpl, out = dir + "/out", err = dir + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own process group lets kill(-pid) below also stop anything the tool started.
    setpgid(0, 0);
    // Standard output and error go to files, read back only after the child is gone.
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(exe, exe, arg.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; code 127 then fails every expectation on exit codes.
    _exit(127);
  }
  int st = 0;
  pid_t done = 0;
  // Polls every 10 ms for at most 3000 tries (30 s); the loop stops as soon as waitpid returns
  // anything but 0.
  for (int i = 0; pid > 0 && i < 3000 && (done = waitpid(pid, &st, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Timed out: the whole group is killed and reaped, and code stays -1.
  if (pid > 0 && done == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &st, 0);
  } else if (done == pid && WIFEXITED(st)) {
    r.code = WEXITSTATUS(st);
  }
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir.c_str());
  return r;
}

struct Tool {
  const char* name;
  const char* exe;
  std::vector<std::pair<std::string, std::string>> refused;  // argument, what is said
};

// Each refused argument is paired with the exact message the tool must print before its usage.
std::vector<Tool> Tools() {
  std::vector<Tool> t = {
      {"qvn-demo",
       QVN_DEMO_EXE,
       {{"--seconds=0x10", "--seconds wants a number of seconds above 0 and at most 86400, not \"0x10\""},
        {"--seconds= 5", "--seconds wants a number of seconds above 0 and at most 86400, not \" 5\""},
        {"--seconds=inf", "--seconds wants a number of seconds above 0 and at most 86400, not \"inf\""},
        {"--native=yes", "--native wants 0 or 1, not \"yes\""}}},
      {"qvn-fx-diff",
       QVN_FX_DIFF_EXE,
       {{"--jobs=+3", "--jobs wants a whole number from 1 to 256, not \"+3\""},
        {"--scenes=0x10", "--scenes wants a whole number from 1 to 1000000, not \"0x10\""},
        {"--seed=-1", "--seed wants a whole number of 64 bits, not \"-1\""},
        {"--wide=yes", "--wide wants 0 or 1, not \"yes\""},
        {"--scales=2,", "--scales wants internal scales from 1 to 8 separated by commas, not \"2,\""}}},
      {"qvn-pace-bench",
       QVN_PACE_BENCH_EXE,
       {{"--vblanks= 5", "--vblanks wants a whole number of vblanks from 1 to 10000000, not \" 5\""},
        {"--vblanks=1e3", "--vblanks wants a whole number of vblanks from 1 to 10000000, not \"1e3\""},
        {"--scales=2,x", "--scales wants internal scales from 1 to 8 separated by commas, not \"2,x\""},
        {"--set=nodot", "--set wants section.key=value, not \"nodot\""}}},
      {"qvn-vblank-bench",
       QVN_VBLANK_BENCH_EXE,
       {{"--hz=nan", "--hz wants vblanks a second from 0 (back to back) to 1000, not \"nan\""},
        {"--runs= 5", "--runs wants a whole number from 1 to 1000, not \" 5\""},
        {"--vblanks=0x10", "--vblanks wants a whole number from 1 to 10000000, not \"0x10\""},
        {"--warm=-1", "--warm wants a whole number from 0 to 10000000, not \"-1\""}}},
  };
#ifdef QVN_MENU_KEYS_BENCH_EXE
  // With only this one argument, --interval-ms keeps its default, so the last case checks a rule
  // that ties two options together.
  t.push_back({"qvn-menu-keys-bench",
               QVN_MENU_KEYS_BENCH_EXE,
               {{"--interval-ms=inf", "--interval-ms wants milliseconds above 0 and at most 60000, not \"inf\""},
                {"--native=yes", "--native wants 0 or 1, not \"yes\""},
                {"--presses=20", "--presses wants a whole number from 1 to 19, not \"20\""},
                {"--to=1800.0", "--to wants a multiple of 600 from 1200 to 216000, not \"1800.0\""},
                {"--hold-ms=200", "--hold-ms must be shorter than --interval-ms"}}});
#endif
  return t;
}

TEST(ToolsCli, HelpWrongOptionsAndNumbers) {
  for (const Tool& t : Tools()) {
    SCOPED_TRACE(t.name);
    const std::string usage = std::string("usage: ") + t.name;
    for (const char* help : {"--help", "-h"}) {
      const Ran r = RunTool(t.exe, help);
      EXPECT_EQ(r.code, 0) << help << "\n" << r.err;
      // rfind at position 0 is 0 only when the output starts with the usage line.
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << help << "\n" << r.out;
      EXPECT_NE(r.out.find("--help"), std::string::npos) << r.out;
      // Help writes nothing to standard error.
      EXPECT_EQ(r.err, "") << help;
    }
    // The copy gets two unknown-option cases added for every tool, one with a value and one
    // without.
    std::vector<std::pair<std::string, std::string>> refused = t.refused;
    refused.emplace_back("--x", "unknown option --x");
    refused.emplace_back("--x=3", "unknown option --x=3");
    for (const auto& [arg, said] : refused) {
      const Ran r = RunTool(t.exe, arg);
      EXPECT_EQ(r.code, 2) << arg << "\n" << r.out << r.err;
      // The message must be prefixed with the tool's name and be followed at once by the usage on
      // the next line.
      EXPECT_NE(r.err.find(std::string(t.name) + ": " + said + "\n" + usage), std::string::npos)
          << arg << "\n" << r.err;
      // A refused run writes nothing to standard output.
      EXPECT_EQ(r.out, "") << arg << ": nothing is started";
    }
  }
}

}  // namespace
