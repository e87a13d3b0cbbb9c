// Debug files (native shots, motion dumps, the sprite catalogue, art dumps): one writer
// for every feature that leaves pictures or raw bytes in a folder.
//
// The folders default to /tmp, where anyone may have made the name first, so the writer
// trusts nothing it did not check on an open descriptor:
// - the folder's last component is made 0700, opened O_DIRECTORY | O_NOFOLLOW, and used
//   only when it is a directory owned by this user that neither group nor others can write;
// - each file is created relative to that descriptor with O_NOFOLLOW, mode 0600, so a
//   symlink planted under a file's name is skipped, never followed;
// - all debug files of the process share one byte budget, and nothing is written while
//   the folder's file system has less than a minimum free;
// - every refusal logs one line with its reason through the caller's log (budget and free
//   space once per process each); the caller's own lines go on regardless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvndebug {

// The caller's tagged log: one line of text, no newline.
using LogFn = void (*)(const char* line);

// An opened debug folder; fd is -1 when none (refused or never opened): writes then fail
// without a further message.
struct Dir {
  int fd = -1;
  std::string path;
  LogFn log = nullptr;
};

// Makes the folder (one level, 0700) or opens the existing one, after the checks above.
// False (fd -1, one line logged) when refused. An already open Dir is closed first.
bool Open(Dir& dir, const char* path, LogFn log);
void Close(Dir& dir);

// Writes size bytes as the file name (one path component) in the folder, replacing an
// earlier file of ours. False, with one logged line, when refused or failed; a file cut
// short by a failing write is removed.
bool Write(Dir& dir, const char* name, const void* data, size_t size);

// PNG of width x height pixels with comp (1 to 4) bytes each, rows stride bytes apart.
bool WritePng(Dir& dir, const char* name, uint32_t width, uint32_t height, int comp,
              const void* pixels, size_t stride);
// PNG of RGBA8 words (R in the low byte): RGB from the three low bytes, or RGBA with alpha.
bool WritePngWords(Dir& dir, const char* name, uint32_t width, uint32_t height,
                   const uint32_t* words, bool alpha);

// The per-process limits: all debug files together (default 4 GiB) and the free space
// below which writing stops (default 1 GiB). Setting either also forgets that its refusal
// was logged. Used counts the bytes written so far.
void SetBudget(uint64_t bytes);
void SetMinFree(uint64_t bytes);
uint64_t Used();

}  // namespace qvndebug
