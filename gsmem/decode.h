// GS textures to RGBA8: row-major 32-bit words, R in the low byte, the GS's own alpha
// (0x80 opaque). At most 1024 x 1024.
#pragma once

#include <cstdint>
#include <vector>

namespace qvnnative {

// Decodes the texture that tex0 names from a 4 MiB GS memory image, alpha expanded by texa.
// clut: 512 CLUT-buffer entries (32-bit palettes as low halves 0-255, high 256-511), or null
// to read the palette from the image at CBP.
std::vector<uint32_t> DecodeTexture(const uint8_t* memory, uint64_t tex0, uint64_t texa,
                                    uint32_t* width, uint32_t* height, const uint16_t* clut);
// From the mirror (pending transfer pixels flushed first) with its current CLUT buffer.
std::vector<uint32_t> DecodeMirrorTexture(uint64_t tex0, uint64_t texa, uint32_t* width,
                                          uint32_t* height);
// From any image, the palette read from that image.
std::vector<uint32_t> DecodeVramTexture(const uint8_t* memory, uint64_t tex0, uint64_t texa,
                                        uint32_t* width, uint32_t* height);

// Texel value to RGBA by the GS's colour expansion rules.
uint32_t Expand16(uint32_t c, uint64_t texa);
uint32_t Expand24(uint32_t c, uint64_t texa);

}  // namespace qvnnative
