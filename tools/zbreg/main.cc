// zbreg: read and change the settings store from a shell (being written).
#include <cstdio>

int main() {
  std::fprintf(stderr, "zbreg: not ready\n");
  return 1;
}
