// Entry point of qvn-gpu. The game process starts it with a shared-memory descriptor.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "[qvn-gpu] %s\n", "start-up is not built yet");
  return 1;
}
