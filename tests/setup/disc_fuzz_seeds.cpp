// Writes the fuzzer's seed images (serialised fixtures) into the folder given.
#include <cstdio>
#include <string>
#include <vector>

#include "setup/disc_fixture.h"

int main(int argc, char** argv) {
  // Exactly one argument, the output folder.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s folder\n", argv[0]);
    return 2;
  }
  using discfix::Spec;
  std::vector<discfix::Image> seeds;
  seeds.push_back(discfix::Build(Spec()));
  Spec big;
  big.volume = 2300000;
  big.size = 4710400000ull;
  big.root_extent = 2200000;
  big.cnf_extent = 2200002;
  big.boot_extent = 2200004;
  seeds.push_back(discfix::Build(big));
  // Seeds a wrong-game SYSTEM.CNF, an upper-case name in a 44-byte record, and a raw image.
  Spec other;
  other.cnf = "BOOT2 = cdrom0:\\SLES_123.45;1\n";
  seeds.push_back(discfix::Build(other));
  Spec plain;
  plain.cnf_name = "SYSTEM.CNF";
  plain.cnf_rec_len = 44;
  seeds.push_back(discfix::Build(plain));
  // Only the mode 2 identifier is present, as in the table's raw mode 2 case.
  discfix::Image raw;
  raw.size = 0x9300 + 2352;
  raw.Put(0x9300 + 24, {1, 'C', 'D', '0', '0', '1'});
  seeds.push_back(raw);
  for (size_t i = 0; i < seeds.size(); i++) {
    // Files are named seed0 onward in the order pushed.
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(i);
    std::string bytes = discfix::Serialise(seeds[i]);
    FILE* f = std::fopen(path.c_str(), "wb");
    // A failed open, a short write or a failed close each report the path through perror and exit
    // with 1.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
