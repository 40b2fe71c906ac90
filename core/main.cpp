#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc != 2) {
    std::puts("Arguments error");
    return 1;
  }
  return 0;
}
