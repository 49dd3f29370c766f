// What a device line says, without any drawing: its caption, its memory figures and the used
// share a bar shows. The window and the terminal draw the same texts.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <quorvel/units.h>

#include "model.h"

inline std::string bytes_text(const std::optional<uint64_t>& bytes) {
  return bytes ? qv_format_mib(*bytes / (1024ull * 1024ull)) : std::string("?");
}

// "0  NVIDIA A100  nvidia" and "12.00 GiB / 80.00 GiB"; `?` for what is not known. An
// instance is numbered under its GPU ("0/1"). A fleet's GPU starts with its machine ("node-a  0
// NVIDIA A100  nvidia"), and a machine's GPUs folded into one line say how many they are
// ("node-a  8 GPUs  nvidia").
inline std::string device_caption(const GpuDevice& d) {
  const std::string node = d.node.empty() ? "" : printable_name(d.node) + "  ";
  const std::string index = d.index >= 0 ? device_label(d) + "  " : "";
  return node + index + (d.name.empty() ? "?" : d.name) + "  " +
         (d.driver.empty() ? "?" : d.driver);
}

// The lines of a fleet's GPUs in `room` lines: each GPU on its own, or where they do not fit, the
// GPUs of a machine folded into one line (index -1, the sums of their memory and power, the
// busiest's utilisation and the warmest's temperature), the machines that use the least memory
// first. `devices` are ordered by machine, as the fleet's source gives them; a machine's line
// stays a line however short the room.
inline std::vector<GpuDevice> fold_device_lines(const std::vector<GpuDevice>& devices,
                                                size_t room) {
  if (devices.size() <= room) return devices;
  std::vector<std::pair<size_t, size_t>> nodes;  // [first, end) of each machine's GPUs
  for (size_t i = 0; i < devices.size(); ++i)
    if (i == 0 || devices[i].node != devices[i - 1].node)
      nodes.emplace_back(i, i + 1);
    else
      nodes.back().second = i + 1;
  std::vector<bool> folded(nodes.size(), false);
  size_t lines = devices.size();
  for (size_t n = nodes.size(); n-- > 0 && lines > room;) {
    if (devices[nodes[n].first].node.empty()) continue;  // this machine's GPUs are never folded
    folded[n] = true;
    lines -= nodes[n].second - nodes[n].first - 1;
  }
  auto add = [](std::optional<double>& to, const std::optional<double>& v, bool most) {
    if (!v) return;
    to = !to ? *v : most ? std::max(*to, *v) : *to + *v;
  };
  std::vector<GpuDevice> out;
  for (size_t n = 0; n < nodes.size(); ++n) {
    const auto [first, end] = nodes[n];
    if (!folded[n] || end - first == 1) {
      out.insert(out.end(), devices.begin() + long(first), devices.begin() + long(end));
      continue;
    }
    GpuDevice line;
    line.index = -1;
    line.node = devices[first].node;
    line.name = std::to_string(end - first) + " GPUs";
    line.driver = devices[first].driver;
    for (size_t i = first; i < end; ++i) {
      const GpuDevice& d = devices[i];
      if (d.driver != line.driver) line.driver = "*";
      if (d.memory_used_bytes)
        line.memory_used_bytes =
            saturating_add(line.memory_used_bytes.value_or(0), *d.memory_used_bytes);
      if (d.memory_total_bytes)
        line.memory_total_bytes =
            saturating_add(line.memory_total_bytes.value_or(0), *d.memory_total_bytes);
      add(line.utilization_percent, d.utilization_percent, true);
      add(line.temperature_celsius, d.temperature_celsius, true);
      add(line.power_watts, d.power_watts, false);
      add(line.power_limit_watts, d.power_limit_watts, false);
    }
    out.push_back(std::move(line));
  }
  return out;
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
