#include "actions/end_process.h"

#include <cstdio>

#include <quorvel/os.h>

EndTarget end_target(const VramUser& row) {
  EndTarget target;
  target.pid = row.pid;
  target.start_time = row.start_time;
  target.name = printable_name(row.texts->comm);
  target.user = row.texts->user.empty() ? "?" : printable_name(row.texts->user.c_str());
  return target;
}

std::string end_refusal(const VramUser& row, SnapshotOrigin origin) {
  if (origin != SnapshotOrigin::fleet) return "";
  const std::string node = row.texts->node.empty() ? "another machine" : row.texts->node;
  return printable_name(row.texts->comm) + " runs on " + printable_name(node) +
         ", which vramtally only watches through Prometheus: end it on that machine";
}

std::string end_question(const VramUser& row, const std::vector<GpuDevice>& devices) {
  const EndTarget target = end_target(row);
  std::string facts = "pid " + std::to_string(row.pid) + ", " + target.user;
  if (row.mem_bytes) {
    char memory[48];
    const double gib = double(*row.mem_bytes) / (1024.0 * 1024.0 * 1024.0);
    if (gib >= 1)
      std::snprintf(memory, sizeof memory, "%.1f GiB", gib);
    else
      std::snprintf(memory, sizeof memory, "%llu MiB", (unsigned long long)(*row.mem_bytes >> 20));
    facts += std::string(", ") + memory;
    if (const GpuDevice* device = device_of(row, devices))
      facts += " on GPU " + std::to_string(device->index);
  }
  return "End " + target.name + " (" + facts + ")?";
}
