// The main of fuzz_<surface>_replay: runs a fuzz target's input function the way libFuzzer
// does, without libFuzzer, over the target's generated seeds and over every file under the
// paths given (folders are read recursively; a path that does not exist is skipped, so an
// empty regression folder needs no placeholder file). The suite runs it over the committed
// regression inputs; a fault ends the process as it would end the fuzzer.
//
//   fuzz_<surface>_replay [PATH...]           replay seeds and files
//   fuzz_<surface>_replay --write-seeds DIR   write each seed as DIR/seed-NNNN
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

#include "fuzz/fuzz.h"

namespace qvnfuzz {
bool Replaying() { return true; }
}  // namespace qvnfuzz

namespace {

// Runs one input from a buffer of its own size, so a read past its end is a read past an
// allocation (as under libFuzzer).
void Run(const std::vector<uint8_t>& input) {
  std::vector<uint8_t> copy(input);
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

bool ReadFile(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

int WriteSeeds(const std::vector<std::vector<uint8_t>>& seeds, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "replay: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  for (size_t i = 0; i < seeds.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%04zu", i);
    std::ofstream f(dir + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    if (!f) {
      std::fprintf(stderr, "replay: cannot write %s%s\n", dir.c_str(), name);
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  std::printf("replay: %zu seeds written to %s\n", seeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::vector<uint8_t>> seeds;
  qvnfuzz::Seeds(seeds);
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) return WriteSeeds(seeds, argv[2]);

  for (const auto& s : seeds) Run(s);
  size_t files = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path root(argv[i]);
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) continue;
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(root, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (e.is_regular_file()) paths.push_back(e.path());
      }
      std::sort(paths.begin(), paths.end());
    } else {
      paths.push_back(root);
    }
    for (const auto& p : paths) {
      std::vector<uint8_t> input;
      if (!ReadFile(p, &input)) {
        std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        std::fflush(nullptr);
        std::_Exit(1);  // a target's exit handler may end a normal exit with status 0
      }
      std::printf("replay: %s (%zu bytes)", p.c_str(), input.size());
      std::fflush(stdout);
      const auto t0 = std::chrono::steady_clock::now();
      Run(input);
      const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
      std::printf(" %.1f ms\n", ms.count());
      files++;
    }
  }
  std::printf("replay: %zu seeds and %zu files ran\n", seeds.size(), files);
  return 0;
}
