// Memory figures as the table, the window and the text output all show them.
#pragma once

#include <cstdio>
#include <string>

// Below 1024 MiB a whole number of MiB ("512 MiB"), from there GiB with two decimals
// ("1.00 GiB").
inline std::string qv_format_mib(unsigned long long mib) {
  char text[48];
  if (mib < 1024)
    std::snprintf(text, sizeof text, "%llu MiB", mib);
  else
    std::snprintf(text, sizeof text, "%.2f GiB", double(mib) / 1024.0);
  return text;
}
