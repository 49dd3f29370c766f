// What a device line says, without any drawing: its caption, its memory figures and the used
// share a bar shows. The window and the terminal draw the same texts.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <quorvel/units.h>

#include "model.h"

inline std::string bytes_text(const std::optional<uint64_t>& bytes) {
  return bytes ? qv_format_mib(*bytes / (1024ull * 1024ull)) : std::string("?");
}

// "0  NVIDIA A100  nvidia" and "12.00 GiB / 80.00 GiB"; `?` for what is not known. An
// instance is numbered under its GPU ("0/1").
inline std::string device_caption(const GpuDevice& d) {
  return device_label(d) + "  " + (d.name.empty() ? "?" : d.name) + "  " +
         (d.driver.empty() ? "?" : d.driver);
}
// "45%  62 °C  180 / 300 W": how busy, warm and power-hungry; `?` for each figure not known, and
// nothing at all for a GPU that tells none of them.
inline std::string device_activity_text(const GpuDevice& d) {
  if (!d.utilization_percent && !d.temperature_celsius && !d.power_watts && !d.power_limit_watts)
    return "";
  auto figure = [](const std::optional<double>& v) {
    char out[24] = "?";
    if (v) std::snprintf(out, sizeof out, "%.0f", *v);
    return std::string(out);
  };
  return figure(d.utilization_percent) + "%  " + figure(d.temperature_celsius) + " \u00b0C  " +
         figure(d.power_watts) + " / " + figure(d.power_limit_watts) + " W";
}
// A device that could not be read says why in place of its figures: "GPU 1: lost".
inline std::string device_memory_text(const GpuDevice& d) {
  if (!d.ok) return device_failure_text(d);
  return bytes_text(d.memory_used_bytes) + " / " + bytes_text(d.memory_total_bytes);
}
// The used share in 0..1, or a negative number when either figure is unknown.
inline double device_used_share(const GpuDevice& d) {
  if (!d.memory_used_bytes || !d.memory_total_bytes || *d.memory_total_bytes == 0) return -1;
  return std::min(1.0, double(*d.memory_used_bytes) / double(*d.memory_total_bytes));
}
