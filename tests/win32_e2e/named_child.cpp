// A Windows process for the tests to find by its file name (copies of this program carry the
// names a case needs): writes its process id to the file it is given, then waits to be ended.
#include <quorvel/windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: named_child PID_FILE\n");
    return 64;
  }
  // Written beside the target and renamed over it, so a reader never sees half a number.
  const std::string part = std::string(argv[1]) + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%lu\n", GetCurrentProcessId());
  std::fclose(f);
  if (!MoveFileExA(part.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING)) return 1;
  Sleep(120 * 1000);  // the test ends it long before
  return 0;
}
