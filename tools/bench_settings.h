// What the bench tools share: their NAME=VALUE options, the --set SECTION.KEY=VALUE ones
// and the settings file they hand the process.
#pragma once

#include <cstring>
#include <map>
#include <string>

namespace qvnbenchtool {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The value of "NAME=VALUE" when arg is that option, else nullptr.
inline const char* OptionValue(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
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
