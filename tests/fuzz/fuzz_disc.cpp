// The disc-image check of the first-run setup screen over a sparse image: the input
// describes the image's size and a few extents of bytes at offsets (everything else reads
// as zero, see setup/disc_fixture.h), so a few hundred bytes describe a 4 GB image without
// allocating it. The check reads through the same read-at-offset source the file layer
// gives it; every verdict must be a known status with its texts, and no read may leave
// the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../setup/disc_fixture.h"
#include "menu/disc_check.h"

namespace {

struct Src {
  const discfix::Image* img;
  uint64_t reads;
};

int64_t Read(void* ctx, uint64_t offset, void* buf, size_t n) {
  Src& s = *static_cast<Src*>(ctx);
  const discfix::Image& img = *s.img;
  if (n == 0 || offset >= img.size || n > img.size - offset) {
    std::fprintf(stderr, "read outside the image: %zu bytes at %llu of %llu\n", n,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(img.size));
    std::abort();
  }
  if (++s.reads > 100000) {
    std::fprintf(stderr, "more than 100000 reads for one image\n");
    std::abort();
  }
  // Short reads now and then, decided by the request so runs repeat; a failing read
  // when the offset's low bits say so.
  if ((offset & 0xFFF) == 0x7E5) return -1;
  if (n > 100 && (offset ^ n) % 7 == 0) n /= 3;
  img.Read(offset, static_cast<uint8_t*>(buf), n);
  return static_cast<int64_t>(n);
}

void Add(std::vector<std::vector<uint8_t>>& out, const discfix::Image& img) {
  const std::string bytes = discfix::Serialise(img);
  out.emplace_back(bytes.begin(), bytes.end());
}

}  // namespace

namespace qvnfuzz {

void Seeds(std::vector<std::vector<uint8_t>>& out) {
  using discfix::Spec;
  Add(out, discfix::Build(Spec()));
  Spec big;  // a whole DVD image, its files near the end
  big.volume = 2300000;
  big.size = 4710400000ull;
  big.root_extent = 2200000;
  big.cnf_extent = 2200002;
  big.boot_extent = 2200004;
  Add(out, discfix::Build(big));
  Spec other;  // another game
  other.cnf = "BOOT2 = cdrom0:\\SLES_123.45;1\n";
  Add(out, discfix::Build(other));
  Spec plain;  // no version suffix, upper case, a record longer than its name
  plain.cnf_name = "SYSTEM.CNF";
  plain.cnf_rec_len = 44;
  Add(out, discfix::Build(plain));
  Spec cut;  // the volume runs past the file's end
  cut.size = 200 * 2048ull;
  Add(out, discfix::Build(cut));
  Spec shortboot;  // the boot file runs past the end
  shortboot.boot_extent = 290;
  Add(out, discfix::Build(shortboot));
  Spec nocnf;  // BOOT (PS1) line only
  nocnf.cnf = "BOOT = cdrom:\\SLUS_277.13;1\r\n";
  Add(out, discfix::Build(nocnf));
  Spec longdir;  // a root folder of several sectors
  longdir.root_len = 3 * 2048;
  longdir.cnf_extent = 30;
  longdir.boot_extent = 32;
  Add(out, discfix::Build(longdir));
  discfix::Image raw;  // 2352-byte raw sectors
  raw.size = 0x9300 + 2352;
  raw.Put(0x9300 + 24, {1, 'C', 'D', '0', '0', '1'});
  Add(out, raw);
  discfix::Image tiny;  // shorter than the volume descriptor
  tiny.size = 0x8000;
  Add(out, tiny);
}

}  // namespace qvnfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const discfix::Image img = discfix::Deserialise(data, size);
  Src s{&img, 0};
  const qvnmenu::DiscSource src{&s, Read};
  const qvnmenu::DiscVerdict v = qvnmenu::CheckDiscImage(src, img.size, "fuzz.iso");
  if (v.status < qvnmenu::kDiscOk || v.status > qvnmenu::kDiscIncomplete || v.message.empty()) {
    std::fprintf(stderr, "verdict %d \"%s\"\n", v.status, v.message.c_str());
    std::abort();
  }
  if (v.focus != (v.status == qvnmenu::kDiscOk)) std::abort();
  return 0;
}
