// What the tools share: their command line (--help, a wrong option named, numbers read
// strictly), their NAME=VALUE and --set SECTION.KEY=VALUE options and the settings file
// they hand the process.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace qvnbenchtool {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// How a command line was taken: the tool runs, prints its usage (--help), or refuses it.
struct CommandLine {
  bool help = false;
  std::string error;  // what is wrong with it; empty when nothing is
};

inline bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

inline CommandLine Help() { return {true, {}}; }
inline CommandLine Unknown(const char* arg) { return {false, std::string("unknown option ") + arg}; }
// "--NAME wants WANTS, not "VALUE"".
inline CommandLine Wrong(const char* name, const char* value, const std::string& wants) {
  return {false, std::string(name) + " wants " + wants + ", not \"" + value + "\""};
}

// What the command line asks for: -1 to run; 0 after the usage on standard output (--help);
// 2 after the tool's name, what is wrong and the usage on standard error.
inline int Answer(const char* tool, const char* usage, const CommandLine& c) {
  if (c.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (c.error.empty()) return -1;
  std::fprintf(stderr, "%s: %s\n%s", tool, c.error.c_str(), usage);
  return 2;
}

// The value of "NAME=VALUE" when arg is that option, else nullptr.
inline const char* OptionValue(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

// A whole number from lo to hi written in decimal digits alone, with a '-' before them for
// a negative one: no blank, no sign '+', no base prefix, nothing after.
template <typename T>
bool Whole(const char* text, T lo, T hi, T* out) {
  static_assert(std::is_integral_v<T>);
  const char* digits = text[0] == '-' && std::is_signed_v<T> ? text + 1 : text;
  if (!*digits) return false;
  for (const char* p = digits; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  if constexpr (std::is_signed_v<T>) {
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end || v < static_cast<long long>(lo) || v > static_cast<long long>(hi)) return false;
    *out = static_cast<T>(v);
  } else {
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end || v < static_cast<unsigned long long>(lo) || v > static_cast<unsigned long long>(hi))
      return false;
    *out = static_cast<T>(v);
  }
  return true;
}

// Whole numbers from lo to hi as Whole reads them, separated by commas ("2,4"); at least one.
template <typename T>
bool WholeList(const char* text, T lo, T hi, std::vector<T>* out) {
  out->clear();
  for (const char* p = text;;) {
    const char* comma = std::strchr(p, ',');
    const std::string item = comma ? std::string(p, comma) : std::string(p);
    T v{};
    if (!Whole(item.c_str(), lo, hi, &v)) return false;
    out->push_back(v);
    if (!comma) return true;
    p = comma + 1;
  }
}

// A number from lo to hi written in decimal: digits with at most one '.', a '-' before them
// for a negative one, and an exponent (e or E, a sign, digits); no blank, no hexadecimal, no
// inf or nan, nothing after.
inline bool Real(const char* text, double lo, double hi, double* out) {
  const char* p = text[0] == '-' ? text + 1 : text;
  if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  for (const char* q = p; *q; ++q)
    if (!std::strchr("0123456789.eE+-", *q)) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A switch: exactly 0 or 1.
inline bool Flag(const char* text, bool* out) {
  if (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0) return false;
  *out = text[0] == '1';
  return true;
}

// A --set value "SECTION.KEY=VALUE" into s; false when it is not of that form.
inline bool AddSet(const char* v, Sections* s) {
  const char* dot = std::strchr(v, '.');
  const char* eq = std::strchr(v, '=');
  if (!dot || !eq || eq < dot) return false;
  (*s)[std::string(v, dot)][std::string(dot + 1, eq)] = eq + 1;
  return true;
}

// The settings file of base with the --set values over it.
inline std::string IniText(Sections base, const Sections& extra) {
  for (const auto& [sec, keys] : extra)
    for (const auto& [k, v] : keys) base[sec][k] = v;
  std::string out;
  for (const auto& [sec, keys] : base) {
    out += "[" + sec + "]\n";
    for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
  }
  return out;
}

}  // namespace qvnbenchtool
