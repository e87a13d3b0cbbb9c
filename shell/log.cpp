/*
 * Writes each message as one "[qvn-gpu] " line on standard error, cut to 1023 characters.
 */
#include "shell/log.h"

#include <cstdarg>
#include <cstdio>

void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "[qvn-gpu] %s\n", buf);
}
