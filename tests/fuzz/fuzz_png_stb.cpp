// The image decoder the program links, built into the PNG fuzz target from the same header
// so that the fuzzer sees its branches and the sanitizers check its memory accesses. The
// definitions here take the place of the system library's for the whole target.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#pragma GCC diagnostic pop
