// The rebuilt UI's art: the game's texture sets (private 4 MiB GS memory images filled by
// set messages and by art marks in the GIF stream), the game's ready-made RGBA images
// (upscaled 4x off the main thread), the upscaler, the texture cache that turns GS
// textures of the sets, the mirror or the real GS memory into overlay textures (2x
// upscaled for region snapshots), drawing pieces of them, and replacement art from PNG
// files. Main thread only; the upscale jobs run on two worker threads of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <imgui/imgui.h>

namespace qvngs {
class GSInterface;
}

namespace qvnui {

// Start-up: keeps the GS for reads of its real memory and hands the GS mirror's art-mark
// hooks to ArtSnapshot / ArtSnapshotTex.
void ArtInit(qvngs::GSInterface* gs);
// Whether the native renderer is on (it feeds the mirror itself); unset: off.
void ArtSetNativeQuery(bool (*native_on)());

// Message type 8: count 20-byte upload headers, then their pixel words.
void ArtTexset(uint32_t set, uint32_t count, const void* payload, uint32_t bytes);
// Art marks: the mirror's top 256 KiB into set 0x5A000000 + n, or one texture (and its
// CLUT) of mem into set (0x5B000000 + n). Copies only when the bytes changed.
void ArtSnapshot(uint32_t n);
void ArtSnapshotTex(uint32_t set, uint64_t tex0, const unsigned char* mem);
// Message type 9: a width x height RGBA image (red in the low byte) for image id.
void ArtImageSet(uint32_t id, uint32_t width, uint32_t height, const void* rgba, uint32_t bytes);
// The overlay texture of image id (4x upscaled), or 0 while none has finished.
uint64_t ArtImage(uint32_t id);
// Once per overlay frame: counts the art frame and takes in finished upscale jobs.
void ArtFrame();

// Separable Catmull-Rom resampling by factor, then a 3x3 unsharp mask on red, green and
// blue. Words in and out, red in the low byte; opaque gives alpha 255.
std::vector<uint32_t> Upscale(const uint32_t* rgba, uint32_t width, uint32_t height, uint32_t factor,
                              bool opaque);

// The overlay texture of a GS texture (TEX0, the second register that expands its alpha,
// and the texture set; set 0 is the live GS memory), or 0. w and h (when not null) get
// its decoded size, which stays the same after a 2x image replaced it.
uint64_t ArtTexture(uint64_t tex0, uint64_t tex1, uint32_t* w, uint32_t* h, uint32_t set);
// Draws the texel rectangle (u, v, tw, th) of that texture over p0..p1, tinted by the PS2
// colour word and faded by alpha (three quarters of it with dim).
void ArtSprite(ImDrawList* list, uint64_t tex0, uint64_t tex1, float u, float v, float tw, float th,
               ImVec2 p0, ImVec2 p1, uint32_t colour, float alpha, bool dim, uint32_t set);
// Replacement art "<config>/qvn/art/<name>.png", looked for once per process; 0 when none.
uint64_t ArtOverride(const char* name, uint32_t* w, uint32_t* h);

// Test seams.
// Forgets every set, snapshot hash, image, cache entry, override, job record and the
// dump count; the frame counter restarts at 0.
void ArtResetForTest();
// Replaces the overlay's texture upload (null: qvnmenu::RenderTexture).
void ArtSetUploaderForTest(uint64_t (*upload)(uint64_t id, const uint32_t* rgba, uint32_t w, uint32_t h));
// Replaces the read of the real GS memory (flush, then its 4 MiB; null: the GS's own).
void ArtSetVramReaderForTest(const uint8_t* (*read)(qvngs::GSInterface* gs));
// Waits until no upscale job is queued or running.
void ArtJobsWaitForTest();
// While closed, workers hold each job they took before running it.
void ArtJobsGateForTest(bool closed);
// Upscale jobs started since the process began, and how many of them ran.
uint64_t ArtJobsStartedForTest();
uint64_t ArtJobsRunForTest();
// Jobs that workers took and now hold at the closed gate.
int ArtJobsHeldForTest();
// Makes job starts fail as if no worker thread could be created.
void ArtJobsDisableForTest(bool disabled);
// Entries in the texture cache.
size_t ArtCacheEntriesForTest();

}  // namespace qvnui
