// The in-memory settings store, its typed getters, the settings file reader (with the
// legacy migrations) and the atomic, debounced save.
#include "cfg/cfg.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace qvncfg {
namespace {

constexpr int64_t kDebounceNs = 600000000;     // a burst of changes is saved once, 0.6 s after the last
constexpr int64_t kMigratedAgoNs = 10000000000;  // migrated stores are saved at the first tick

constexpr const char* kHeader =
    "# Quorvane Book One PC port settings (written by the in-game menu, F1).\n"
    "# QVN_CONFIG names another settings file; no other environment variable sets anything (the menu's Info\n"
    "# page lists the few read for debugging).  Every key: cfg/keys.cpp; see the README.\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kOrder[] = {"display", "renderer", "game",     "audio",
                                  "gamepad", "overlay",  "keyboard", "debug"};

// The QVN_* variables other components read, besides QVN_CONFIG: aids to debugging.
constexpr EnvVar kDebugEnv[] = {
    {"QVN_FX_OVLOG", "when set, the effects layer logs its overlay boxes every 120 frames"},
    {"QVN_MOUSE_LOG", "when set, the native renderer logs the object under the mouse as it changes"},
    {"QVN_WORKERS", "the number of worker threads of the thread pool, 1 to 64 (default: one per core but one)"},
};

// Keys read without a row in the key table (a missing or empty value gives the reader's
// default); known to the file reader all the same.
constexpr const char* kTableless[] = {
    "debug.art_dir",    "debug.art_dump",          "debug.fx_batch",    "debug.fx_defer",
    "debug.fx_frame_read_box", "debug.fx_one_by_one", "debug.fx_read_runs", "debug.gs_flush_kb",
    "debug.rebar",      "debug.ui_log",
};
// Older spellings of a listed value, read as that value.
struct Alias {
  const char* key;
  const char* value;
  const char* means;
};
constexpr Alias kAliases[] = {{"display.present", "vsync", "fifo"}};

// Sections whose keys are checked by their reader (the key and gamepad bindings).
constexpr const char* kCheckedElsewhere[] = {"keyboard", "gamepad"};
// Unknown keys the reader names, each once; more are counted in one line. The same for the
// other lines it cannot use as they stand.
constexpr int kUnknownLogged = 20;
constexpr int kNotesNamed = 20;
// Names a save tries for its temporary file before it gives up.
constexpr int kTempNames = 8;
// A settings file is a few KiB; a bigger one is no settings file (or never ends).
constexpr int kMaxFileBytes = 1 << 20;
// The first line of the header comment, in every version a save has written.
constexpr std::string_view kHeaderStart = "# Quorvane Book One PC port settings";

bool IsReadEnv(std::string_view name) {
  if (name == "QVN_CONFIG") return true;
  return std::any_of(std::begin(kDebugEnv), std::end(kDebugEnv), [&](const EnvVar& v) { return name == v.name; });
}

std::map<std::string, Section> g_ini;  // lower-case section -> entries
std::vector<std::string> g_order;      // sections in first-seen order; never shrinks but for [video]
// Name as passed to CStr -> text handed out; looked up without building a key string, so
// a call for a known name allocates nothing unless its value changed.
std::map<std::string, std::string, std::less<>> g_cstr;
uint32_t g_version = 1;
bool g_dirty = false;
int64_t g_dirty_at = 0;
std::string g_path;
std::vector<std::string> g_ignored_env;
bool g_keep_file = false;    // the settings file exists but could not be read: never replace it
std::string g_keep_why;      // why it could not be ("cannot read PATH: ...", "PATH is a FIFO, ...")
std::string g_save_error;    // why the last save failed, empty after a success; logged when it changes
int64_t (*g_clock)() = nullptr;

int64_t Now() {
  if (g_clock) return g_clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

__attribute__((format(printf, 1, 2))) void Log(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "[qvn-gpu] cfg: %s\n", buf);
}

// ASCII only, whatever the locale and whatever the byte.
char LowerByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "section.key" split at the first dot; without a dot the section is empty.
void Split(const char* name, std::string_view& sec, std::string_view& key) {
  std::string_view n(name ? name : "");
  size_t dot = n.find('.');
  if (dot == std::string_view::npos) {
    sec = {};
    key = n;
  } else {
    sec = n.substr(0, dot);
    key = n.substr(dot + 1);
  }
}

// A key of the lower-case section that something reads: a key-table row (*row) or a key
// read without one; a [video] key is one of [display], where it is moved.
bool KnownKey(const std::string& section, std::string_view key, const Entry** row) {
  const std::string name = (section == "video" ? std::string("display") : section) + "." + Lower(key);
  *row = Find(name.c_str());
  if (*row) return true;
  for (const char* sec : kCheckedElsewhere)
    if (section == sec) return true;
  for (const char* k : kTableless)
    if (name == k) return true;
  return false;
}

// The section of a lower-case name, created and registered in g_order when new.
Section& Sec(const std::string& lower) {
  auto it = g_ini.find(lower);
  if (it != g_ini.end()) return it->second;
  g_order.push_back(lower);
  return g_ini[lower];
}

// Stores key = value so that only this letter case of the key survives.
void Put(Section& s, std::string_view key, std::string_view value) {
  for (auto it = s.begin(); it != s.end();) {
    if (EqualNoCase(it->first, key))
      it = s.erase(it);
    else
      ++it;
  }
  s.emplace(std::string(key), std::string(value));
}

const std::string* Lookup(const char* name) {
  std::string_view sec, key;
  Split(name, sec, key);
  auto it = g_ini.find(Lower(sec));
  if (it == g_ini.end()) return nullptr;
  for (const auto& [k, v] : it->second)
    if (EqualNoCase(k, key)) return &v;
  return nullptr;
}

void Changed() {
  ++g_version;
  g_dirty = true;
  g_dirty_at = Now();
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Integer text as strtoll reads it (saturating on overflow), with base 0 also taking a
// 0b prefix. False when no digit was read; *end (when given) is where the number stopped.
bool ParseInt(std::string_view s, bool auto_base, int64_t& out, size_t* end = nullptr) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (auto_base && i < n && s[i] == '0') {
    char p = i + 1 < n ? s[i + 1] : 0;
    if ((p == 'x' || p == 'X') && i + 2 < n && DigitValue(s[i + 2]) < 16) {
      base = 16;
      i += 2;
    } else if ((p == 'b' || p == 'B') && i + 2 < n && DigitValue(s[i + 2]) < 2) {
      base = 2;
      i += 2;
    } else {
      base = 8;
    }
  }
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t acc = 0;
  bool any = false, over = false;
  for (; i < n; ++i) {
    int d = DigitValue(s[i]);
    if (d >= base) break;
    any = true;
    if (over) continue;
    if (acc > (limit - d) / base)
      over = true;
    else
      acc = acc * base + d;
  }
  if (!any) return false;
  if (over) acc = limit;
  out = static_cast<int64_t>(neg ? 0 - acc : acc);
  if (end) *end = i;
  return true;
}

std::string ConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) return std::string(x) + "/qvn";
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h) + "/.config/qvn";
  return ".";
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// What a file type is called in a refusal, for anything but a regular file.
const char* KindName(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link that leads nowhere";
  return "something";
}

}  // namespace

Read ReadFile(const std::string& path, std::string* data, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Read::kMissing;
    *why = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return Read::kRefused;
  }
  // Looked at before it is opened: opening a device may already do something.
  if (!S_ISREG(st.st_mode)) {
    *why = Format("%s is %s, not a regular file", path.c_str(), KindName(st.st_mode));
    return Read::kRefused;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::kMissing;
    *why = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return Read::kRefused;
  }
  // What was opened may have been put there since.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = Format("%s is %s, not a regular file", path.c_str(), KindName(st.st_mode));
    close(fd);
    return Read::kRefused;
  }
  const std::string too_big =
      Format("%s holds more than %d KiB, far more than a settings file", path.c_str(), kMaxFileBytes / 1024);
  if (st.st_size > kMaxFileBytes) {
    *why = too_big;
    close(fd);
    return Read::kRefused;
  }
  // One byte more than the limit tells a file that grew while it was read.
  data->resize(kMaxFileBytes + 1);
  size_t got = 0;
  while (got < data->size()) {
    const ssize_t n = read(fd, data->data() + got, data->size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      *why = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
      close(fd);
      return Read::kRefused;
    }
  }
  close(fd);
  if (got > static_cast<size_t>(kMaxFileBytes)) {
    *why = too_big;
    return Read::kRefused;
  }
  data->resize(got);
  return Read::kDone;
}

namespace {

// The value the readers of a key-table row with allowed values get for its stored value
// (not empty), in storage that lasts as long as the value: the value itself when the row
// allows it; outside a range the nearest end (a number followed by other text is read as
// that number); an older spelling (kAliases): the value it stands for; on/true/yes and
// off/false/no (any letter case) for a row that allows 1 and 0: those; anything else (a
// listed value in other letter case too): the default. *exact (when given) says whether
// the value was allowed as it stands.
std::string_view Effective(const Entry& row, std::string_view value, bool* exact = nullptr) {
  bool dummy = false;
  bool& ok = exact ? *exact : dummy;
  ok = false;
  const std::string_view allowed(row.allowed);
  if (const size_t dots = allowed.find(".."); dots != std::string_view::npos) {
    const std::string_view lo_text = allowed.substr(0, dots), hi_text = allowed.substr(dots + 2);
    int64_t lo = 0, hi = 0, v = 0;
    size_t end = 0;
    ParseInt(lo_text, false, lo);
    ParseInt(hi_text, false, hi);
    if (!ParseInt(value, true, v, &end)) return row.def;
    if (v < lo) return lo_text;
    if (v > hi) return hi_text;
    ok = end == value.size();
    return value;
  }
  bool zero = false, one = false;
  for (size_t at = 0; at <= allowed.size();) {
    const size_t bar = std::min(allowed.find('|', at), allowed.size());
    const std::string_view item = allowed.substr(at, bar - at);
    if (item == value) {
      ok = true;
      return value;
    }
    zero = zero || item == "0";
    one = one || item == "1";
    at = bar + 1;
  }
  for (const Alias& a : kAliases)
    if (value == a.value && std::strcmp(row.key, a.key) == 0) return a.means;
  auto is = [&](const char* word) { return EqualNoCase(value, word); };
  if (one && (is("on") || is("true") || is("yes"))) return "1";
  if (zero && (is("off") || is("false") || is("no"))) return "0";
  return row.def;
}

// Up to 60 bytes of a line for the log.
std::string Quote(std::string_view text) {
  return text.size() <= 60 ? std::string(text) : std::string(text.substr(0, 57)) + "...";
}

// Reads a settings file into the store and returns the number of entries it held. Every
// line it cannot use as it stands is named once with its number.
int Parse(const std::string& path, std::string_view rest) {
  int count = 0;
  Section* cur = nullptr;  // the section with the empty name until the first header
  std::string cur_name;
  int line_no = 0;
  std::set<std::string> unknown;  // "section.key" (lower case) met
  int notes = 0;                  // other lines named (or counted past kNotesNamed)
  auto note = [&](const std::string& what) {
    if (++notes <= kNotesNamed) Log("%s line %d: %s", path.c_str(), line_no, what.c_str());
  };
  bool header = false;  // inside the comment lines a save writes at the top

  // Editors may start the file with a UTF-8 byte-order mark; it is no part of the first line.
  if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  while (!rest.empty()) {
    // CR LF, LF and a lone CR each end a line.
    size_t nl = rest.find_first_of("\r\n");
    std::string_view line = Trim(rest.substr(0, nl));
    size_t next = nl;
    if (nl != std::string_view::npos) next += rest[nl] == '\r' && nl + 1 < rest.size() && rest[nl + 1] == '\n' ? 2 : 1;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(next);
    ++line_no;
    if (line.empty()) {
      header = false;
      continue;
    }
    if (line[0] == '#' || line[0] == ';') {
      // The header comment (the lines from the first on) is written anew by every save;
      // other comments are not kept.
      header = line_no == 1 ? line.starts_with(kHeaderStart) : header;
      if (!header) note("the comment \"" + Quote(line) + "\" is not kept when the settings are saved");
      continue;
    }
    header = false;
    if (line[0] == '[') {
      size_t close = line.find(']', 1);
      std::string_view name = line.substr(1, close == std::string_view::npos ? close : close - 1);
      cur_name = Lower(Trim(name));
      cur = &Sec(cur_name);
      if (close == std::string_view::npos) {
        note("the section header \"" + Quote(line) + "\" has no closing ']'; taken as [" + Quote(cur_name) + "]");
      } else if (const std::string_view after = Trim(line.substr(close + 1)); !after.empty()) {
        note("\"" + Quote(after) + "\" after the section header [" + Quote(cur_name) + "] is ignored");
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      note("\"" + Quote(line) + "\" is neither key = value, a section header nor a comment; ignored");
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    size_t at_note = value.find(" #");
    if (at_note != std::string_view::npos) {
      note("the note \"" + Quote(Trim(value.substr(at_note))) + "\" after the value is not kept when the settings are saved");
      value = Trim(value.substr(0, at_note));
    }
    if (!cur) cur = &Sec(std::string());
    // A key nothing reads stays in the store (and in the file when it is saved); the
    // user editing the file hears of it once, with the line it is on.
    const Entry* row = nullptr;
    if (!KnownKey(cur_name, key, &row)) {
      if (unknown.insert(cur_name + "." + Lower(key)).second) {
        if (static_cast<int>(unknown.size()) <= kUnknownLogged) {
          const std::string k(key);
          if (!cur_name.empty()) {
            Log("%s line %d: unknown key \"%s\" in [%s], not read", path.c_str(), line_no, k.c_str(),
                cur_name.c_str());
          } else if (const size_t dot = k.find('.'); dot != std::string::npos && Find(Lower(k).c_str())) {
            Log("%s line %d: \"%s\" lies outside any section and is not read; write it as [%s] and below it "
                "%s = %s",
                path.c_str(), line_no, k.c_str(), Lower(k.substr(0, dot)).c_str(), k.substr(dot + 1).c_str(),
                std::string(value).c_str());
          } else {
            Log("%s line %d: \"%s\" lies outside any section and is not read", path.c_str(), line_no, k.c_str());
          }
        }
      }
    }
    // A value the key table does not allow is stored as it stands (and saved so), but
    // its readers get the one it falls back to (Effective).
    if (row && row->allowed && !value.empty()) {
      bool exact = false;
      std::string use(Effective(*row, value, &exact));
      // A range's reader takes the number the text begins with.
      if (int64_t n = 0; std::string_view(row->allowed).find("..") != std::string_view::npos && ParseInt(use, true, n))
        use = std::to_string(n);
      if (!exact)
        note("[" + cur_name + "] " + Quote(key) + " = " + Quote(value) + " is not one of the allowed values (" +
             row->allowed + "); " + use + " is used");
    }
    Put(*cur, key, value);
    ++count;
  }
  if (static_cast<int>(unknown.size()) > kUnknownLogged)
    Log("%s: %d more keys that are not read", path.c_str(), static_cast<int>(unknown.size()) - kUnknownLogged);
  if (notes > kNotesNamed) Log("%s: %d more lines like these", path.c_str(), notes - kNotesNamed);
  return count;
}

// The file a save replaces: the settings path with its symbolic links followed, so a
// linked settings file is written through to its target.
std::string SaveTarget(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string buf(PATH_MAX, '\0');
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) break;
    buf.resize(static_cast<size_t>(n));
    if (buf[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) buf = path.substr(0, slash + 1) + buf;
    }
    path = std::move(buf);
  }
  return path;
}

void MakeFolders(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string dir = path.substr(0, slash);
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
}

void SyncFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string Render() {
  std::string out = kHeader;
  std::vector<std::string> done;
  auto emit = [&](const std::string& name) {
    if (std::find(done.begin(), done.end(), name) != done.end()) return;
    done.push_back(name);
    auto it = g_ini.find(name);
    if (it == g_ini.end() || it->second.empty()) return;
    out += "\n[" + name + "]\n";
    for (const auto& [k, v] : it->second) out += k + " = " + v + "\n";
  };
  for (const char* name : kOrder) emit(name);
  for (const std::string& name : g_order) emit(name);
  return out;
}

// A save failed for `why`: said once (again only when the reason changes) and kept for the
// menu to show.
void Failed(std::string why) {
  if (why != g_save_error) Log("%s", why.c_str());
  g_save_error = std::move(why);
}

// A save that was tried failed: the changes stay unsaved and the tick tries again after
// another debounce period.
void SaveFailed(std::string why) {
  Failed(std::move(why));
  g_dirty = true;
  g_dirty_at = Now();
}

}  // namespace

std::string_view View(const char* name) {
  const Entry* row = Find(name);
  const std::string* v = Lookup(name);
  if (!v || v->empty()) return row ? row->def : "";
  return row && row->allowed ? Effective(*row, *v) : *v;
}

std::string Get(const char* name) { return std::string(View(name)); }

int GetInt(const char* name) {
  int64_t v = 0;
  if (!ParseInt(View(name), true, v)) {
    const Entry* row = Find(name);
    if (!row || !ParseInt(row->def, false, v)) v = 0;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

bool GetBool(const char* name) {
  const std::string_view v = View(name);
  return !(v.empty() || v == "0" || v == "off" || v == "false");
}

const char* CStr(const char* name) {
  const std::string_view v = View(name);
  if (v.empty()) return nullptr;
  const std::string_view n(name ? name : "");
  auto it = g_cstr.find(n);
  if (it == g_cstr.end()) it = g_cstr.emplace(std::string(n), std::string()).first;
  std::string& cached = it->second;
  if (cached != v) cached.assign(v);
  return cached.c_str();
}

const char* ValueRefusal(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return "the value holds a line break";
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())))
    return "the value begins or ends with a blank, which the settings file drops";
  if (value.find(" #") != std::string_view::npos)
    return "the value holds a space followed by #, which the settings file reads as the start of a note";
  return nullptr;
}

std::span<const EnvVar> DebugEnv() { return kDebugEnv; }

bool Set(const char* name, std::string_view value) {
  std::string_view n(name ? name : "");
  if (n.find_first_of("\r\n") != std::string_view::npos) {
    Log("refused a setting whose name holds a line break");
    return false;
  }
  if (const char* why = ValueRefusal(value)) {
    Log("refused %s: %s", n.data(), why);
    return false;
  }
  std::string_view sec, key;
  Split(name, sec, key);
  Put(Sec(Lower(sec)), key, value);
  Changed();
  return true;
}

Section& Raw(const char* section) { return Sec(Lower(section ? section : "")); }

void RawChanged() { Changed(); }

uint32_t Version() { return g_version; }

const std::string& Path() { return g_path; }

const std::vector<std::string>& IgnoredEnv() { return g_ignored_env; }

void Load() {
  const std::string dir = ConfigDir();
  const char* env = std::getenv("QVN_CONFIG");
  g_path = env && *env ? std::string(env) : dir + "/settings.ini";
  const std::string legacy = dir + "/input.ini";

  std::string data, why;
  const Read got = ReadFile(g_path, &data, &why);
  if (got == Read::kDone) {
    Log("%s: %d entries", g_path.c_str(), Parse(g_path, data));
  } else if (got == Read::kRefused) {
    // Present but not to be read: leave it alone rather than migrate or save over it.
    g_keep_file = true;
    g_keep_why = why;
    Log("%s; the settings start from their defaults and are not saved", why.c_str());
  } else if (const Read legacy_got = ReadFile(legacy, &data, &why); legacy_got == Read::kDone) {
    const int m = Parse(legacy, data);
    Log("migrating %s (%d entries) into %s", legacy.c_str(), m, g_path.c_str());
    g_dirty = true;
    g_dirty_at = Now() - kMigratedAgoNs;
  } else if (legacy_got == Read::kRefused) {
    Log("%s; not migrated", why.c_str());
  }

  auto video = g_ini.find("video");
  if (video != g_ini.end()) {
    Section old = std::move(video->second);
    g_ini.erase(video);
    g_order.erase(std::remove(g_order.begin(), g_order.end(), "video"), g_order.end());
    Section& display = Sec("display");
    for (const auto& entry : old) {
      const std::string& k = entry.first;
      bool held = std::any_of(display.begin(), display.end(),
                              [&](const auto& e) { return EqualNoCase(e.first, k); });
      if (!held) display.emplace(k, entry.second);
    }
    Log("moved [video] to [display]");
    g_dirty = true;
    g_dirty_at = Now() - kMigratedAgoNs;
  }

  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QVN_") && !IsReadEnv(entry.substr(0, entry.find('='))))
      g_ignored_env.emplace_back(entry);
  }
  std::sort(g_ignored_env.begin(), g_ignored_env.end());
}

bool SaveNow() {
  if (g_path.empty() || g_keep_file) {
    if (g_path.empty())
      Failed("not saving: no settings file path");
    else
      Failed(g_keep_why);
    return false;
  }
  g_dirty = false;
  const std::string target = SaveTarget(g_path);
  // Only a regular file is replaced (or a missing one made): the rename below would put a
  // file in place of a device, a FIFO or a folder the settings path leads to. Links that
  // could not be followed to their end are refused the same way.
  struct stat old_st;
  const bool had_old = lstat(target.c_str(), &old_st) == 0;
  if (had_old && !S_ISREG(old_st.st_mode)) {
    SaveFailed(Format("not saving: %s is %s, not a regular file", target.c_str(), KindName(old_st.st_mode)));
    return false;
  }
  MakeFolders(target);
  // The temporary file is this saver's own, made exclusively beside the target: another
  // process saving the same file (a second instance, the game's own tool) makes its own,
  // and neither ever touches the other's. A name already taken (a link, or what a save
  // that never finished left) is passed over: never written through, never removed.
  const std::string first = target + ".tmp." + std::to_string(getpid());
  std::string tmp = first;
  int fd = -1;
  for (int n = 1;; ++n) {
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || n == kTempNames) break;
    tmp = first + "." + std::to_string(n);
  }
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    if (fd >= 0) {
      close(fd);
      unlink(tmp.c_str());
    }
    SaveFailed(Format("cannot write %s: %s", tmp.c_str(), std::strerror(err)));
    return false;
  }
  // The first call that failed and its errno: the log says why the file was not saved.
  const char* failed = nullptr;
  int err = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok && !failed) {
      failed = what;
      err = errno ? errno : EIO;
    }
  };
  const std::string text = Render();
  errno = 0;
  check(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "write");
  errno = 0;
  check(std::fflush(f) == 0 && !std::ferror(f), "write");
  struct stat tmp_st;
  const bool have_tmp = !failed && fstat(fd, &tmp_st) == 0;
  // The new file keeps the old one's owner and group: saved by root, a user's file stays
  // the user's. Where the system does not allow it (another user's file saved by a user)
  // the file becomes the saver's, as any editor's save would.
  if (have_tmp && had_old && (old_st.st_uid != tmp_st.st_uid || old_st.st_gid != tmp_st.st_gid) &&
      fchown(fd, old_st.st_uid, old_st.st_gid) == 0)
    fstat(fd, &tmp_st);
  // ... and its permissions (a private file stays private, a read-only one read-only),
  // whatever the umask gave it; set once the bytes are in, so a read-only mode never stands
  // in the way of writing them.
  if (have_tmp && had_old && (old_st.st_mode & 07777) != (tmp_st.st_mode & 07777)) {
    errno = 0;
    check(fchmod(fd, old_st.st_mode & 07777) == 0, "fchmod");
  }
  errno = 0;
  check(fsync(fd) == 0, "fsync");
  errno = 0;
  check(std::fclose(f) == 0, "close");
  // Only the rename replaces the old file, and only with a completely written one.
  if (!failed) {
    errno = 0;
    check(std::rename(tmp.c_str(), target.c_str()) == 0, "rename");
  }
  if (failed) {
    // A part-written file is of no use; it is this save's own (made above), so it goes.
    unlink(tmp.c_str());
    SaveFailed(Format("FAILED to save %s: %s (%s)", g_path.c_str(), std::strerror(err), failed));
    return false;
  }
  SyncFolder(target);
  Log("saved %s", g_path.c_str());
  g_save_error.clear();
  return true;
}

const std::string& SaveError() { return g_save_error; }

bool SaveTick(bool force) {
  if (!g_dirty) return false;
  if (!force && Now() - g_dirty_at <= kDebounceNs) return true;
  // A file that is never written says why once; the tick need not ask again.
  if (!force && (g_path.empty() || g_keep_file) && !g_save_error.empty()) return true;
  SaveNow();
  return g_dirty;
}

void ResetForTest(const std::string& path) {
  g_ini.clear();
  g_order.clear();
  g_cstr.clear();
  g_version = 1;
  g_dirty = false;
  g_dirty_at = 0;
  g_path = path;
  g_ignored_env.clear();
  g_keep_file = false;
  g_keep_why.clear();
  g_save_error.clear();
}

void SetClockForTest(int64_t (*now_ns)()) { g_clock = now_ns; }

}  // namespace qvncfg
