#include <cstdio>

#include "constants.hpp"

int main() {
  std::printf("%s %s\n", constants::PROGRAM, constants::VERSION);
  return 0;
}
