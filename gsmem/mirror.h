// The GS mirror: a CPU copy of the GS register file and local memory, kept from the GIF
// stream (host-to-local image transfers and register writes), with one generation number
// per 8 KiB page. Main thread only.
//
// Feeding it: either Track(path, packet, bytes) for whole packets, or a parser that walks
// the stream itself hands every qword to TrackQword(TrackPath(path), qword) and may offer
// runs of IMAGE qwords to TrackImage first; such a caller ends each packet with XferFlush().
// Call TrackRestart() whenever the mirror starts following the stream again after a pause.
#pragma once

#include <bitset>
#include <cstdint>

#include "gsmem/gif.h"
#include "gsmem/gs_memory.h"

namespace qvnnative {

// Parse state of one GIF path, as the mirror follows it.
using PathParse = qvngif::Path;

// Advances one path by one 16-byte qword (little-endian, low 64 bits first).
void GifQword(PathParse& path, const uint8_t* qword);
// Per-qword hook for a stream parser; context is a PathParse (see TrackPath).
void TrackQword(void* context, const uint8_t* qword);
// Image-run hook: takes all n (>= 2) qwords when the path is inside IMAGE data with at least
// n qwords left and returns n; otherwise consumes nothing and returns 0.
uint32_t TrackImage(void* context, const uint8_t* qwords, uint32_t n);
// The mirror's parse state of GIF path path & 3 (a context for the two hooks).
PathParse* TrackPath(uint32_t path);
// Every whole qword of a packet on path & 3, then XferFlush.
void Track(uint32_t path, const uint8_t* data, uint32_t bytes);
// Forgets every path's half-read tag: the next qword of each path is taken as a tag.
void TrackRestart();
// Whether the mirror follows the stream now. Starting to follow again (false -> true)
// forgets every path's half-read tag, as TrackRestart.
void Follow(bool on);
bool Following();

// Unpacks one IMAGE qword into the open transfer (nothing when none is open).
void XferQword(const uint8_t* qword);
// Writes buffered transfer pixels into the mirror memory.
void XferFlush();
// True while a host-to-local transfer still expects pixels.
bool XferOpen();

// The 8 KiB pages a buffer of height rows may touch: first page and count (at most 512;
// pages past 511 wrap to 0 at the reader). Returns the count.
uint32_t PageRange(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t height, uint32_t* first,
                   uint32_t* count);
// The pages a width x height rectangle at a buffer's origin may touch, also when it is wider
// than the buffer (its columns then run on into later pages): PageRange widened up to the
// page of its far corner (columns and rows past 2047 count as 2047). Returns the count.
uint32_t RectPageRange(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t width, uint32_t height, uint32_t* first,
                       uint32_t* count);

// The pages a host-to-local transfer of a w x h rectangle at (x, y) of a buffer writes:
// exactly the pages that hold its pixels, whatever the base block's place in its page.
// Columns and rows run on from 0 past 2047, as the transfer's writes do. Their bits are set
// in pages (bit p: page p); returns how many bits are set. Storage modes the memory does
// not know count as PSMCT32.
using PageSet = std::bitset<512>;
uint32_t TransferPages(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       PageSet* pages);

uint32_t MirrorGen();                 // the upload generation
const uint8_t* MirrorData();          // flushes, then the 4 MiB mirror memory
// Generation of page page & 511. A host-to-local transfer stamps the pages it writes
// (TransferPages) when it opens and, when pixels came, again when it closes (completed or
// cut short by a TRXDIR).
uint32_t PageGen(uint32_t page);
ps2host::gs::Memory& MirrorMemory();  // the mirror memory itself (no flush)
uint64_t* Regs();                     // the 256 tracked GS registers, by address

// Replaces the mirror memory with a 4 MiB image (after a flush) and renews every page.
void MirrorSeed(const uint8_t* bytes);
// Takes the next upload generation and stamps it on all 512 pages.
void MirrorRenewAll();

// Receivers of the game's art marks (A+D writes to 0x3F whose high word is "QVNM").
// Until set, marks are consumed without effect.
using ArtSnapshotFn = void (*)(uint32_t n);
using ArtSnapshotTexFn = void (*)(uint32_t set, uint64_t tex0, const uint8_t* memory);
void SetArtHooks(ArtSnapshotFn snapshot, ArtSnapshotTexFn snapshot_tex);

}  // namespace qvnnative
