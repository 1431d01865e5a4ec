#include <cstdio>

int main(int argc, char** argv) {
  std::puts("ui-server");
  return 0;
}
