// A scratch directory in memory where there is one, as /proc is: on a disk file system each
// open of a small file costs several times what it does in memory or in /proc, which a walk of
// links only would not show.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "temp_dir.h"

inline std::unique_ptr<TempDir> in_memory_dir() {
  const char* saved = std::getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<TempDir>();
  if (saved)
    setenv("TMPDIR", before.c_str(), 1);
  else
    unsetenv("TMPDIR");
  return dir;
}
