// Decoding PNG files with a real reader (libpng), to check what the program wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DecodedPng {
  bool ok = false;
  std::string error;  // libpng's message when !ok
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom

  // 0xRRGGBB at (x, y).
  uint32_t pixel(int x, int y) const;
};

DecodedPng read_png(const std::string& path);
