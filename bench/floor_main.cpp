// `floor walk PROC` or `floor read PROC`: one floor of bench/floor.h as a whole program, which
// prints what it counted.
#include <cstdio>
#include <cstring>

#include "floor.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "walk") == 0) return std::printf("%zu\n", floor_walk(argv[2])) < 0;
  if (std::strcmp(argv[1], "read") == 0) return std::printf("%zu\n", floor_read(argv[2])) < 0;
  return 2;
}
