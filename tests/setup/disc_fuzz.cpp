// libFuzzer target over the pure disc-image check: the input is a serialised sparse image
// (see disc_fixture.h). Every verdict must be a known status, and the check must never ask
// for bytes outside the image.
#include <cstdio>
#include <cstdlib>

#include "menu/disc_check.h"
#include "setup/disc_fixture.h"

namespace {

struct Src {
  const discfix::Image* img;
};

int64_t Read(void* ctx, uint64_t offset, void* buf, size_t n) {
  const discfix::Image& img = *static_cast<Src*>(ctx)->img;
  if (n == 0 || offset >= img.size || n > img.size - offset) {
    std::fprintf(stderr, "read outside the image: %zu bytes at %llu of %llu\n", n,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(img.size));
    std::abort();
  }
  // Short reads now and then, decided by the request so runs repeat.
  if (n > 100 && (offset ^ n) % 7 == 0) n /= 3;
  img.Read(offset, static_cast<uint8_t*>(buf), n);
  return static_cast<int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  discfix::Image img = discfix::Deserialise(data, size);
  Src s{&img};
  qvnmenu::DiscSource src{&s, Read};
  qvnmenu::DiscVerdict v = qvnmenu::CheckDiscImage(src, img.size, "fuzz.iso");
  if (v.status < 0 || v.status > 9 || v.message.empty()) std::abort();
  return 0;
}
