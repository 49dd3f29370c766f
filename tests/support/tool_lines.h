// The stand-in nvidia-smi, and the lines it is told to print.
#pragma once

#include <string>

#include "temp_dir.h"

// Put this first on PATH to answer the program's query with the stand-in script.
inline const char* const kStandInToolDir = VRAMTALLY_FIXTURES "/tool";

// A file of tool lines for SMI_STANDIN_LINES, removed with this object.
class ToolLines {
 public:
  explicit ToolLines(const std::string& text) { write_file(path_, text); }
  const std::string& file() const { return path_; }

 private:
  TempDir dir_;
  std::string path_ = dir_.file("lines");
};
