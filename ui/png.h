// PNG files the rebuilt UI loads (button prompt icons, replacement art). Only a file that
// starts with the PNG signature reaches the decoder (the library behind it also takes
// JPEG, GIF, PSD and other formats, whose decoders are not for files from anywhere), and
// an image larger than the caller's limit a side is refused from its header before
// anything is decoded. Before the decoder sees a file, its chunks must lie inside it and
// its image data must be one whole zlib stream that inflates without error to exactly the
// bytes its size needs, so a small file cannot make the decoder allocate gigabytes: a
// decode holds the file, at most twice its image data and a few images of its size. Only
// regular files are read; a FIFO, a device or a folder at the path counts as unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvnui {

enum class PngStatus {
  kOk,
  kMissing,   // the file cannot be opened or read, or is not a regular file
  kNotPng,    // no PNG signature
  kTooLarge,  // width or height beyond the limit, or a file larger than any such image
  kBad,       // damaged chunks, image data that is not exactly its size, or the decoder refused it
};

struct PngImage {
  std::vector<uint32_t> rgba;  // width x height words, red in the low byte
  uint32_t width = 0;
  uint32_t height = 0;
};

// Reads path into out (left empty unless kOk). max_side: the largest width and height taken.
PngStatus LoadPng(const std::string& path, int max_side, PngImage* out);

}  // namespace qvnui
