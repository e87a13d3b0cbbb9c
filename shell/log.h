// The host shell's log: one line "[qvn-gpu] ..." per event on standard error.
#pragma once

// Formats into a 1024-byte buffer (longer text is cut) and writes one line.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
