// The batch intake's pure pieces, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "channel/channel.h"
#include "native/store.h"

namespace qvnnative {

// The PRIM a batch draws with, from the mirror's registers: the tag's PRIM field when its
// PRE bit is set, else the PRIM register; with PRMODECONT bit 0 clear the attribute bits
// come from PRMODE. Bit 9 names the drawing context.
uint64_t BatchPrim(const uint32_t* gif_tag);

// Bytes a strip batch of count vertices needs, and with its ADC words (64-bit: a count
// from the ring cannot wrap them).
uint64_t StripBytes(uint32_t count);
uint64_t AdcWords(uint32_t count);
uint64_t StripBytesAdc(uint32_t count);

// Rewrites a strip as a triangle list by its ADC words (bit j set: vertex j starts no
// triangle). False, out untouched, when no bit of vertices 2..count-1 is set.
bool AdcList(const std::vector<GpuNativeVertex>& strip, const uint32_t* adc,
             std::vector<GpuNativeVertex>* out);

// Inverts a 4x4 row-major matrix by Gauss-Jordan elimination in double precision with
// partial pivoting. False when singular (a pivot below 1e-20, or anything not finite).
bool Invert4(const float m[16], float out[16]);

// debug.native_shot: vblank numbers (with 0x/0b/0 prefixes) separated by any single
// character, read up to the first item that is not a number; values beyond 32 bits are
// skipped. The first kMaxShots distinct numbers are kept; *ignored (may be null) counts
// the distinct ones after them.
inline constexpr size_t kMaxShots = 64;
std::set<uint32_t> ParseShots(const char* text, size_t* ignored = nullptr);

// Whether a batch arriving now will be drawn: always while live; else when a planned shot
// vblank lies within 3 after the last vblank.
bool NearShot(bool live, const std::set<uint32_t>& shots, uint32_t last_vsync);

// The store's bound while on: vertex bytes filed per native vblank.
inline constexpr uint64_t kStoreBytes = 256ull << 20;

// The intake's part of the native vblank: at its start (last vblank, object id) and at
// its end (store trim, native vblank counter).
void IntakeBeginVsync(uint32_t vsync);
void IntakeEndVsync();
// Empties the batch store (the renderer went off: the native vblanks that date its batches
// stop counting, so what it held would pass for new when the renderer comes back).
void IntakeDropBatches();

// The current camera (null when none or singular) and object id.
std::shared_ptr<const Camera> CurrentCamera();
int32_t CurrentObject();
// Batches not filed because the store was full.
uint64_t DroppedCount();

// Test seams: the programs' code is refused; the streamed-buffer domain is decided again;
// the intake forgets its state (camera, object, pending draw, store, the ADC setting).
void BreakProgramsForTest(bool broken);
void StreamDomainResetForTest();
void ControlResetForTest();  // off, nothing built, default debug values
void IntakeResetForTest();
// The snapshot's texture maps are emptied; the number of cached decodes.
void SnapResetForTest();
size_t TexCacheSizeForTest();
// Replace the store's bound and the texture cache's byte budget.
void SetStoreCapForTest(uint64_t bytes);
void SetTexCacheBudgetForTest(uint64_t bytes);

}  // namespace qvnnative
