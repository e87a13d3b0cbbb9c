// Game text to UTF-8.
#include "ui/text.h"

#include <iconv.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qvnui {
namespace {

iconv_t g_cd = reinterpret_cast<iconv_t>(-1);
bool g_cd_tried = false;
// Code points of the pairs converted so far, by (first - 0xA1) * 94 + (second - 0xA1);
// 0 not yet converted, kNoCodePoint when iconv refused the pair. Pairs whose second byte
// lies outside A1..FE always go to iconv.
constexpr uint32_t kNoCodePoint = 0xFFFFFFFFu;
uint32_t g_cp[94 * 94];
std::bitset<256> g_logged;  // second bytes of the unknown 0xD1 symbols already logged

void AppendUtf8(std::string& out, uint32_t cp) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// One EUC-JP pair through iconv; false when there is no converter or the pair does not
// convert to exactly one code point.
bool EucToCodePoint(unsigned char a, unsigned char b, uint32_t* cp) {
  if (!g_cd_tried) {
    g_cd_tried = true;
    g_cd = iconv_open("UTF-32LE", "EUC-JP");
  }
  if (g_cd == reinterpret_cast<iconv_t>(-1)) return false;
  char in[2] = {static_cast<char>(a), static_cast<char>(b)};
  unsigned char out[4] = {0, 0, 0, 0};
  char* ip = in;
  char* op = reinterpret_cast<char*>(out);
  size_t il = 2, ol = 4;
  const size_t r = iconv(g_cd, &ip, &il, &op, &ol);
  if (r == static_cast<size_t>(-1) || ol != 0) {
    iconv(g_cd, nullptr, nullptr, nullptr, nullptr);
    return false;
  }
  *cp = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
  return true;
}

void AppendEuc(std::string& out, unsigned char a, unsigned char b) {
  uint32_t cp = 0;
  uint32_t* cached = b >= 0xA1 && b <= 0xFE ? &g_cp[(a - 0xA1) * 94 + (b - 0xA1)] : nullptr;
  if (cached && *cached) {
    cp = *cached;
  } else {
    if (!EucToCodePoint(a, b, &cp)) cp = kNoCodePoint;
    // Without a converter nothing is kept, so the answer never outlives a failed open.
    if (cached && g_cd != reinterpret_cast<iconv_t>(-1)) *cached = cp;
  }
  if (cp == kNoCodePoint) {
    out += '?';
    return;
  }
  switch (cp) {
    case 0x3000: out += ' '; return;
    case 0x3001: out += ','; return;
    case 0x3002: out += '.'; return;
    case 0x30FB: AppendUtf8(out, 0x00B7); return;
    case 0x2018:
    case 0x2019: out += '\''; return;
    case 0x201C:
    case 0x201D: out += '"'; return;
    case 0x21D4: out += '='; return;
    default: break;
  }
  if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
  AppendUtf8(out, cp);
}

// How a decode stopped: at the end of its bytes, at a NUL (or a pair cut by one), or at
// its output bound.
enum class Stop { kEnd, kNul, kFull };

Stop DecodeInto(const unsigned char* s, size_t n, std::string& out, size_t most = SIZE_MAX);

// The unknown-symbol line shows at most this many bytes of the text before the symbol and
// of the rest after it, each cut on a character boundary with "..." where cut, and decodes
// at most kLogScan bytes of the rest (a long run of control bytes shows nothing).
constexpr size_t kLogPart = 64;
constexpr size_t kLogScan = 1024;
constexpr char kCut[] = "...";
constexpr size_t kCutLen = sizeof kCut - 1;

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the text decoded so far.
std::string LogTail(const std::string& s) {
  if (s.size() <= kLogPart) return s;
  size_t from = s.size() - (kLogPart - kCutLen);
  while (from < s.size() && Continuation(s[from])) ++from;
  return kCut + s.substr(from);
}

// The start of the rest; `more` when the decode did not reach its end.
std::string LogHead(const std::string& s, bool more) {
  if (s.size() <= kLogPart && !more) return s;
  size_t to = std::min(s.size(), kLogPart - kCutLen);
  while (to > 0 && to < s.size() && Continuation(s[to])) --to;
  return s.substr(0, to) + kCut;
}

void AppendSymbol(std::string& out, unsigned char b, const unsigned char* rest, size_t rest_n) {
  switch (b) {
    case 0xB7: out += '?'; return;
    case 0xB8: out += '!'; return;
    case 0xB9: out += '.'; return;
    case 0xBA: out += ','; return;
    case 0xC0: out += '\''; return;
    case 0xE6: out += '%'; return;
    case 0xFD: out += '-'; return;
    default: break;
  }
  if (!g_logged[b]) {
    // Marked before the rest is decoded, so the same symbol later in the text is not
    // logged again from inside this line. Only as much of the rest is decoded as the line
    // can show.
    g_logged[b] = true;
    std::string after;
    const size_t scan = std::min(rest_n, kLogScan);
    const Stop stop = DecodeInto(rest, scan, after, kLogPart);
    const bool more = stop == Stop::kFull || (stop == Stop::kEnd && scan < rest_n);
    std::fprintf(stderr, "[ui] unknown symbol d1%02x in \"%s<?>%s\"\n", b, LogTail(out).c_str(),
                 LogHead(after, more).c_str());
  }
  out += '?';
}

// Reads at most n bytes of s, stopping at a NUL, or once out holds more than `most` bytes.
Stop DecodeInto(const unsigned char* s, size_t n, std::string& out, size_t most) {
  size_t i = 0;
  while (i < n) {
    if (out.size() > most) return Stop::kFull;
    const unsigned char c = s[i];
    if (c == 0) return Stop::kNul;
    if (c == 0x19) {  // control byte with one argument byte
      if (i + 1 >= n) return Stop::kEnd;
      if (s[i + 1] == 0) return Stop::kNul;
      i += 2;
      continue;
    }
    if (c < 0x20) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A pair cut short ends the text.
    if (i + 1 >= n) return Stop::kEnd;
    if (s[i + 1] == 0) return Stop::kNul;
    const unsigned char d = s[i + 1];
    i += 2;
    if (c == 0xD1)
      AppendSymbol(out, d, s + i, n - i);
    else if (c >= 0xA1 && c <= 0xFE)
      AppendEuc(out, c, d);
    // Other lead bytes (0x80..0xA0, 0xFF): the pair is dropped.
  }
  return out.size() > most ? Stop::kFull : Stop::kEnd;
}

}  // namespace

std::string Decode(const char* text) { return Decode(text, SIZE_MAX); }

std::string Decode(const char* text, size_t maxlen) {
  std::string out;
  if (!text) return out;
  out.reserve(64);
  DecodeInto(reinterpret_cast<const unsigned char*>(text), maxlen, out);
  return out;
}

void Decode(const char* text, size_t maxlen, std::string* out) {
  out->clear();
  if (text) DecodeInto(reinterpret_cast<const unsigned char*>(text), maxlen, *out);
}

// DecodeInto's walk without its output: ASCII from the space up gives a character, and so
// does every whole pair of a lead byte from 0xA1 (an EUC-JP pair that does not convert
// and an unknown symbol give "?"); control bytes and pairs of other lead bytes give none.
bool DecodesToText(const char* text, size_t maxlen) {
  if (!text) return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < maxlen) {
    const unsigned char c = s[i];
    if (c == 0) return false;
    if (c >= 0x20 && c < 0x80) return true;
    if (c < 0x20 && c != 0x19) {
      ++i;
      continue;
    }
    if (i + 1 >= maxlen || s[i + 1] == 0) return false;
    if (c >= 0xA1 && c != 0xFF) return true;
    i += 2;  // a control byte's argument, or a dropped pair
  }
  return false;
}

}  // namespace qvnui
