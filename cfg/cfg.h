// Settings store: the key table, typed access to the in-memory settings, the settings
// file ("settings.ini") and its atomic, debounced save.
//
// Every setting is a text value under "section.key". The store keeps them in memory,
// grouped by lower-case section; keys keep the letter case they were last written
// with and are matched ignoring ASCII case. All functions run on the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvncfg {

// One row of the key table; read-only for the life of the process.
struct Entry {
  const char* key;      // "section.name", unique, never null
  const char* env;      // the legacy environment variable it replaced, or null
  const char* def;      // default value, never null (may be empty)
  const char* allowed;  // "a|b|c" list, "lo..hi" integer range, or null for free text
  bool live;            // a change takes effect while the system runs
  const char* help;     // one-line description, never null
};

inline constexpr int kRowCount = 142;

// The row whose key equals name byte for byte (case-sensitive), or null.
const Entry* Find(const char* name);
// Row index for 0 <= index < kRowCount, else null.
const Entry* At(int index);

// A section's entries: key -> value, ascending byte order of the keys.
using Section = std::map<std::string, std::string>;

// The stored value when present and not empty, else the row's default, else "". A row
// with allowed values gives only those: a stored value outside its range gives the
// nearest end (a number followed by other text reads as that number), on/true/yes and
// off/false/no give 1 and 0 where the row allows them, an older spelling (present vsync)
// the value it stands for, anything else the default.
std::string Get(const char* name);
// Get() without a copy: the text stays valid until the store next changes (Set, Raw,
// Load or ResetForTest).
std::string_view View(const char* name);
// Get() parsed as an integer with automatic base (0x hex, 0b binary, leading 0 octal),
// cut to 32 bits; without any digit: the row's default as a decimal number, or 0.
int GetInt(const char* name);
// False for "", "0", "off" and "false" (exact, case-sensitive); true for anything else.
bool GetBool(const char* name);
// Get() as a NUL-terminated text, or null when empty. The pointer stays valid until
// CStr is called again with the same name after the value changed.
const char* CStr(const char* name);
// Stores value under name, replacing any key of the section that equals it ignoring
// case. Every call counts as a change. A name holding CR or LF, or a value that the
// settings file would not give back as it is (see ValueRefusal), is refused (logged,
// store unchanged) and the result is false.
bool Set(const char* name, std::string_view value);
// Why Set refuses value, or null when the settings file keeps it as it is: the file's
// reader ends a line at CR or LF, trims blanks at both ends and takes " #" as the start
// of a note. The text begins "the value ..." and has no final full stop.
const char* ValueRefusal(std::string_view value);
// The section (created, lower-cased, when missing) for editing as a whole; call
// RawChanged() after editing it.
Section& Raw(const char* section);
void RawChanged();
// Change counter: starts at 1 and grows by one per change (wrapping).
uint32_t Version();
// The settings file path (empty before Load); valid until the next Load or ResetForTest.
const std::string& Path();

// Finds the settings file ($QVN_CONFIG, else $XDG_CONFIG_HOME/qvn, $HOME/.config/qvn or
// "."), reads it, migrates the legacy "input.ini" when the settings file is missing,
// folds a [video] section into [display] and lists the ignored QVN_* variables. Only a
// regular file of at most 1 MiB is read, opened without waiting; a path to anything else
// is left alone and never saved over (SaveError says why). Every line the reader cannot
// use as it stands (an unknown key, a comment a save drops, a line without '=', a value
// outside its row's allowed values, ...) is logged with its number.
void Load();
// What became of reading a settings file (ReadFile).
enum class Read { kDone, kMissing, kRefused };
// The whole of a settings file as Load reads it: opened without waiting (a FIFO without a
// writer never holds up the caller) and read only when it is a regular file of at most
// 1 MiB (a device or an endless file is refused, never read). kMissing when there is none
// (nothing at the path, or a link that leads nowhere); kRefused with *why saying what it is
// ("PATH is a FIFO, not a regular file", "cannot read PATH: ...").
Read ReadFile(const std::string& path, std::string* data, std::string* why);
// Every "QVN_*=value" environment entry that nothing reads (all but QVN_CONFIG and the
// DebugEnv variables), sorted.
const std::vector<std::string>& IgnoredEnv();
// A QVN_* environment variable read besides QVN_CONFIG, as an aid to debugging: its name
// and what it does.
struct EnvVar {
  const char* name;
  const char* what;
};
// The debugging variables, in ascending order of their names.
std::span<const EnvVar> DebugEnv();

// Writes the whole store to the settings file through a temporary file of this process's
// own (made exclusively beside it; another saver's is never touched) and a rename.
// Returns true when saved; on failure the store stays dirty so that a later tick retries.
// Only a regular file (or none yet) is written; a settings path that leads to anything
// else (a device, a FIFO, a folder) is refused. Run by another user than the file's owner
// (root), the new file keeps the old one's owner and group where the system allows it.
bool SaveNow();
// Why the last save failed ("cannot write ...: Permission denied", "... is a character
// device, not a regular file", for a settings file not read at start why it was not), or
// empty when the last save succeeded or none failed yet.
const std::string& SaveError();
// Once per vblank: saves when changes are older than 0.6 s, or at once when forced.
// Returns true while changes remain unsaved.
bool SaveTick(bool force);

// Test seams. ResetForTest empties the store (version 1, clean, no ignored variables,
// cached CStr texts dropped) and sets the settings path. SetClockForTest replaces the
// monotonic clock (nanoseconds) used for the debounce; null restores the real one.
void ResetForTest(const std::string& path = std::string());
void SetClockForTest(int64_t (*now_ns)());

}  // namespace qvncfg
