// GIF packet parsing: one state machine per GIF path that reads tags and turns the data
// under them into events, so nobody walks GIF tags by hand.
//
// How to drive it:
//   struct MySink : qvngif::Sink {          // hide only the events you need
//     bool OnTag(const qvngif::Tag& t) { ...; return true; }          // false: skip its data
//     void OnPacked(uint32_t desc, const uint8_t* qword) { ... }      // PACKED, desc != 14
//     void OnReg(uint32_t addr, uint64_t value) { ... }               // A+D and REGLIST writes
//     void OnImage(const uint8_t* qwords, uint32_t n) { ... }         // n >= 1 IMAGE qwords
//   };
//   qvngif::Path path;                      // one per GIF path, kept across packets
//   qvngif::Feed(path, bytes, size / 16, sink);
//
// Feed calls the sink in stream order. A tag's data may span any number of Feed calls.
// PACKED A+D qwords arrive as OnReg(bits 64-71, bits 0-63); every other PACKED descriptor
// arrives raw through OnPacked (PackedToRegister turns it into the GS register write).
// REGLIST words arrive as OnReg(descriptor, word); descriptors 14 and 15 are dropped, and the
// padding half of the last qword of an odd word count is never delivered. IMAGE data (FLG 2,
// and FLG 3, which the GS treats alike) arrives as runs as long as the tag and the input
// allow. PRE is left to the sink (Tag::pre; the GS honours it for PACKED only).
// Code that needs to act between single qwords (cut the stream, rewrite a qword) steps the
// path one qword at a time with Step, which Feed itself is built on, and passes IMAGE runs
// with Pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvngif {

enum : uint32_t { kPacked = 0, kReglist = 1, kImage = 2, kDisabled = 3 };
enum : uint32_t { kDescAD = 14, kDescNop = 15 };

struct Tag {
  uint32_t nloop;  // bits 0-14
  bool eop;        // bit 15
  bool pre;        // bit 46
  uint32_t prim;   // bits 47-57
  uint32_t flg;    // bits 58-59
  uint32_t nreg;   // bits 60-63, 0 read as 16
  uint64_t regs;   // bits 64-127, descriptor k in bits 4k..4k+3
};

// Parse state of one GIF path. Zero-initialised it expects a tag.
struct Path {
  uint32_t left = 0;       // data qwords still to come under the current tag; 0: a tag is next
  uint32_t flg = 0;        // FLG of the current tag
  uint32_t nreg = 16;      // 1..16
  uint32_t reg_index = 0;  // descriptor of the next register value, 0..nreg-1
  uint64_t regs = 0;       // REGS of the current tag
  uint32_t words = 0;      // REGLIST register words still to come (the padding excluded)
  bool skip = false;       // the sink declined this tag's data
  bool eop = false;        // EOP of the current tag
};

// Every event as a no-op; derive and hide the ones you use.
struct Sink {
  bool OnTag(const Tag&) { return true; }
  void OnPacked(uint32_t, const uint8_t*) {}
  void OnReg(uint32_t, uint64_t) {}
  void OnImage(const uint8_t*, uint32_t) {}
};

inline uint64_t Lo(const uint8_t* q) {
  uint64_t v;
  std::memcpy(&v, q, 8);
  return v;
}
inline uint64_t Hi(const uint8_t* q) {
  uint64_t v;
  std::memcpy(&v, q + 8, 8);
  return v;
}

inline Tag DecodeTag(const uint8_t* q) {
  const uint64_t lo = Lo(q);
  Tag t;
  t.nloop = static_cast<uint32_t>(lo & 0x7FFF);
  t.eop = (lo >> 15) & 1;
  t.pre = (lo >> 46) & 1;
  t.prim = static_cast<uint32_t>((lo >> 47) & 0x7FF);
  t.flg = static_cast<uint32_t>((lo >> 58) & 3);
  t.nreg = static_cast<uint32_t>(lo >> 60);
  if (t.nreg == 0) t.nreg = 16;
  t.regs = Hi(q);
  return t;
}

// Writes a tag qword (nreg 16 is stored as 0).
inline void EncodeTag(uint8_t* q, uint32_t nloop, bool eop, bool pre, uint32_t prim, uint32_t flg,
                      uint32_t nreg, uint64_t regs) {
  const uint64_t lo = uint64_t{nloop & 0x7FFF} | uint64_t{eop} << 15 | uint64_t{pre} << 46 |
                      uint64_t{prim & 0x7FF} << 47 | uint64_t{flg & 3} << 58 |
                      uint64_t{nreg & 15} << 60;
  std::memcpy(q, &lo, 8);
  std::memcpy(q + 8, &regs, 8);
}

// What the next qword of the path is: a tag (left == 0) or data of the current FLG.
enum class Kind : uint8_t { kTag, kPacked, kReglist, kImage };
inline Kind Next(const Path& p) {
  if (p.left == 0) return Kind::kTag;
  return p.flg == kPacked ? Kind::kPacked : p.flg == kReglist ? Kind::kReglist : Kind::kImage;
}

// Takes a tag into the path: the data qwords it announces and its descriptors.
inline void Begin(Path& p, const Tag& t) {
  p.flg = t.flg;
  p.nreg = t.nreg;
  p.regs = t.regs;
  p.reg_index = 0;
  p.eop = t.eop;
  p.skip = false;
  p.words = 0;
  if (t.flg == kPacked) {
    p.left = t.nloop * t.nreg;
  } else if (t.flg == kReglist) {
    p.words = t.nloop * t.nreg;
    p.left = (p.words + 1) / 2;
  } else {
    p.left = t.nloop;
  }
}

// The descriptor of the next register value; advances reg_index modulo nreg.
inline uint32_t NextDesc(Path& p) {
  const uint32_t d = static_cast<uint32_t>(p.regs >> (4 * p.reg_index)) & 15;
  if (++p.reg_index >= p.nreg) p.reg_index = 0;
  return d;
}

// True once the path has finished a tag with EOP and expects the next tag.
inline bool AtPacketEnd(const Path& p) { return p.left == 0 && p.eop; }

// What one qword was, as Step reports it.
struct Qword {
  Kind kind;        // a tag, or data of the tag's FLG
  Tag tag;          // kTag: the tag, already taken into the path
  uint32_t desc;    // kPacked: the qword's descriptor (14 A+D, 15 NOP)
  uint32_t words;   // kReglist: register words in the qword, 1 or 2 (1: the high half is padding)
  uint32_t desc_lo; // kReglist: descriptor of the low word
  uint32_t desc_hi; // kReglist: descriptor of the high word (when words is 2)
};

// Takes one qword into the path and tells what it was. For a tag only `tag` is set, for
// PACKED `desc`, for REGLIST `words` and the descriptors; IMAGE data just counts down.
inline void Step(Path& p, const uint8_t* q, Qword* out) {
  if (p.left == 0) {
    out->kind = Kind::kTag;
    out->tag = DecodeTag(q);
    Begin(p, out->tag);
    return;
  }
  --p.left;
  if (p.flg == kPacked) {
    out->kind = Kind::kPacked;
    out->desc = NextDesc(p);
  } else if (p.flg == kReglist) {
    out->kind = Kind::kReglist;
    out->words = 0;
    out->desc_lo = out->desc_hi = kDescNop;
    if (p.words) {
      --p.words;
      out->desc_lo = NextDesc(p);
      out->words = 1;
      if (p.words) {
        --p.words;
        out->desc_hi = NextDesc(p);
        out->words = 2;
      }
    }
  } else {
    out->kind = Kind::kImage;
  }
}

// Passes over n data qwords of the current tag (n <= left) without looking at them, leaving
// the path exactly as n Steps would.
inline void Pass(Path& p, uint32_t n) {
  p.left -= n;
  if (p.flg == kPacked) {
    p.reg_index = static_cast<uint32_t>((uint64_t{p.reg_index} + n) % p.nreg);
  } else if (p.flg == kReglist) {
    const uint64_t w = uint64_t{n} * 2 < p.words ? uint64_t{n} * 2 : p.words;
    p.words -= static_cast<uint32_t>(w);
    p.reg_index = static_cast<uint32_t>((p.reg_index + w) % p.nreg);
  }
}

// Parses qwords 16-byte qwords (little-endian) of one path, calling the sink in order.
template <class S>
inline void Feed(Path& p, const uint8_t* data, size_t qwords, S& sink) {
  while (qwords) {
    if (p.left && (p.skip || p.flg >= kImage)) {
      // A run: IMAGE data in one call, a declined tag's data passed over.
      const uint32_t n = p.left < qwords ? p.left : static_cast<uint32_t>(qwords);
      if (p.skip) {
        Pass(p, n);
      } else {
        p.left -= n;
        sink.OnImage(data, n);
      }
      data += size_t{n} * 16;
      qwords -= n;
      continue;
    }
    Qword s;
    Step(p, data, &s);
    if (s.kind == Kind::kTag) {
      p.skip = !sink.OnTag(s.tag);
    } else if (s.kind == Kind::kPacked) {
      if (s.desc == kDescAD) {
        sink.OnReg(static_cast<uint32_t>(Hi(data) & 0xFF), Lo(data));
      } else {
        sink.OnPacked(s.desc, data);
      }
    } else {
      if (s.words >= 1 && s.desc_lo < kDescAD) sink.OnReg(s.desc_lo, Lo(data));
      if (s.words == 2 && s.desc_hi < kDescAD) sink.OnReg(s.desc_hi, Hi(data));
    }
    data += 16;
    --qwords;
  }
}

// GS register addresses a PACKED descriptor can write.
enum : uint32_t {
  kPRIM = 0x00, kRGBAQ = 0x01, kST = 0x02, kUV = 0x03, kXYZF2 = 0x04, kXYZ2 = 0x05,
  kFOG = 0x0A, kXYZF3 = 0x0C, kXYZ3 = 0x0D,
};

// The GS register write a PACKED qword with descriptor desc makes. q is the path's Q
// (float bits): an ST qword sets it, an RGBAQ qword puts it into RGBAQ's high word.
// Returns false when the descriptor writes nothing (11 and NOP). A+D gives its own address.
// The XYZ descriptors with the ADC bit (bit 111) set write XYZF3/XYZ3 (no drawing kick).
inline bool PackedToRegister(uint32_t desc, const uint8_t* qword, uint32_t* q, uint32_t* addr,
                             uint64_t* value) {
  const uint64_t lo = Lo(qword), hi = Hi(qword);
  switch (desc) {
    case 0x0:
      *addr = kPRIM;
      *value = lo & 0x7FF;
      return true;
    case 0x1:
      *addr = kRGBAQ;
      *value = (lo & 0xFF) | ((lo >> 32) & 0xFF) << 8 | (hi & 0xFF) << 16 |
               ((hi >> 32) & 0xFF) << 24 | uint64_t{*q} << 32;
      return true;
    case 0x2:
      *addr = kST;
      *value = lo;
      *q = static_cast<uint32_t>(hi);
      return true;
    case 0x3:
      *addr = kUV;
      *value = (lo & 0x3FFF) | ((lo >> 32) & 0x3FFF) << 16;
      return true;
    case 0x4:
    case 0xC:
      *addr = (desc == 0xC || ((hi >> 47) & 1)) ? kXYZF3 : kXYZF2;
      *value = (lo & 0xFFFF) | ((lo >> 32) & 0xFFFF) << 16 | ((hi >> 4) & 0xFFFFFF) << 32 |
               ((hi >> 36) & 0xFF) << 56;
      return true;
    case 0x5:
    case 0xD:
      *addr = (desc == 0xD || ((hi >> 47) & 1)) ? kXYZ3 : kXYZ2;
      *value = (lo & 0xFFFF) | ((lo >> 32) & 0xFFFF) << 16 | (hi & 0xFFFFFFFF) << 32;
      return true;
    case 0xA:
      *addr = kFOG;
      *value = ((hi >> 36) & 0xFF) << 56;
      return true;
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
      *addr = desc;
      *value = lo;
      return true;
    case kDescAD:
      *addr = static_cast<uint32_t>(hi & 0xFF);
      *value = lo;
      return true;
    default:
      return false;
  }
}

}  // namespace qvngif
