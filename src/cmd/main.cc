#include <cstdio>

int main() {
  std::puts("yolvanex 1.0.0");
  return 0;
}
