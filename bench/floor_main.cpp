// `floor walk PROC`, `floor read PROC` or `floor read-needed PROC`: one floor of bench/floor.h as a
// whole program, which prints what it counted. `floor peak PROGRAM ARG...` runs PROGRAM and prints
// its peak resident memory in KiB: a small parent's, as a child started from a large one would be
// charged with the large one's peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "floor.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "peak") == 0) {
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);  // its output is not ours to print
      if (null >= 0) dup2(null, 1);
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 1;
    return std::printf("%ld\n", usage.ru_maxrss) < 0;
  }
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "walk") == 0) return std::printf("%zu\n", floor_walk(argv[2])) < 0;
  if (std::strcmp(argv[1], "read") == 0) return std::printf("%zu\n", floor_read(argv[2])) < 0;
  if (std::strcmp(argv[1], "read-needed") == 0)
    return std::printf("%zu\n", floor_read(argv[2], true)) < 0;
  return 2;
}
