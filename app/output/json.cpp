#include "output/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <quorvel/utf8.h>

#include "output/output.h"

namespace {

void append_escape(std::string& out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}

void append_string_or_null(std::string& out, const std::string& text) {
  if (text.empty())
    out += "null";
  else
    json_append_string(out, text);
}

void append_number(std::string& out, const std::optional<uint64_t>& value) {
  out += value ? std::to_string(*value) : "null";
}

// A figure with at most one decimal, as the sources measure them; null when unknown.
void append_figure(std::string& out, const std::optional<double>& value) {
  if (!value) {
    out += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *value);
  std::string figure = text;
  if (figure.size() > 2 && figure.compare(figure.size() - 2, 2, ".0") == 0)
    figure.resize(figure.size() - 2);
  out += figure;
}

void append_engines(std::string& out, const VramUser& row) {
  if (row.engines.empty()) {
    out += "null";
    return;
  }
  out += '{';
  for (size_t i = 0; i < row.engines.size(); ++i) {
    if (i) out += ',';
    json_append_string(out, row.engines[i].name);
    out += ':';
    append_figure(out, row.engines[i].percent);
  }
  out += '}';
}

void append_device(std::string& out, const GpuDevice& device) {
  out += "{\"index\":" + std::to_string(device.index) + ",\"name\":";
  append_string_or_null(out, device.name);
  out += ",\"driver\":";
  append_string_or_null(out, device.driver);
  out += ",\"uuid\":";
  append_string_or_null(out, device.uuid);
  out += ",\"pci\":";
  append_string_or_null(out, device.pci);
  out += ",\"memory_total_bytes\":";
  append_number(out, device.memory_total_bytes);
  out += ",\"memory_used_bytes\":";
  append_number(out, device.memory_used_bytes);
  out += ",\"reserved_bytes\":";
  append_number(out, device.memory_reserved_bytes);
  out += ",\"ok\":";
  out += device.ok ? "true" : "false";
  out += ",\"message\":";
  append_string_or_null(out, device.message);
  out += ",\"parent\":";
  out += device.parent >= 0 ? std::to_string(device.parent) : "null";
  out += ",\"gpu_instance_id\":";
  out += device.gpu_instance_id ? std::to_string(*device.gpu_instance_id) : "null";
  out += ",\"compute_instance_id\":";
  out += device.compute_instance_id ? std::to_string(*device.compute_instance_id) : "null";
  out += ",\"utilization_percent\":";
  append_figure(out, device.utilization_percent);
  out += ",\"temperature_celsius\":";
  append_figure(out, device.temperature_celsius);
  out += ",\"power_watts\":";
  append_figure(out, device.power_watts);
  out += ",\"power_limit_watts\":";
  append_figure(out, device.power_limit_watts);
  if (!device.node.empty()) {
    out += ",\"node\":";
    json_append_string(out, device.node);
  }
  out += '}';
}

void append_process(std::string& out, const VramUser& row, const Snapshot& snapshot,
                    const History* history) {
  out += "{\"pid\":" + std::to_string(row.pid) + ",\"user\":";
  append_string_or_null(out, row.texts->user);
  out += ",\"gpu\":";
  out += row.gpu >= 0 ? std::to_string(row.gpu) : "null";
  out += ",\"kind\":";
  json_append_string(out, kind_text(row, snapshot.devices, KindWords::full));
  out += ",\"memory_bytes\":";
  append_number(out, row.mem_bytes);
  out += ",\"system_memory_bytes\":";
  append_number(out, row.system_mem_bytes);
  out += ",\"name\":";
  json_append_string(out, row.texts->comm);
  out += ",\"command\":";
  json_append_string(out, row.texts->command);
  out += ",\"gpu_utilization_percent\":";
  append_figure(out, row.gpu_percent);
  out += ",\"engines\":";
  append_engines(out, row);
  out += ",\"host_memory_bytes\":";
  append_number(out, row.host_memory_bytes);
  out += ",\"cpu_percent\":";
  append_figure(out, row.cpu_percent);
  const GpuDevice* device = device_of(row, snapshot.devices);
  out += ",\"gpu_uuid\":";
  append_string_or_null(out, device && !device->uuid.empty() ? device->uuid : row.gpu_uuid);
  const Workload& w = row.texts->workload;
  const std::pair<const char*, const std::string*> workload[] = {
      {"unit", &w.unit},
      {"container_runtime", &w.container_runtime},
      {"container_id", &w.container_id},
      {"container", &w.container},
      {"pod", &w.pod},
      {"namespace", &w.pod_namespace}};
  for (const auto& [key, value] : workload) {
    out += ",\"";
    out += key;
    out += "\":";
    append_string_or_null(out, *value);
  }
  if (snapshot.origin == SnapshotOrigin::fleet) {
    out += ",\"node\":";
    append_string_or_null(out, row.texts->node);
    out += ",\"instance\":";
    append_string_or_null(out, row.texts->instance);
  }
  if (history || row.recorded_peak) {
    const ProcessTrack* track = history ? history->process(process_key(row)) : nullptr;
    out += ",\"peak_bytes\":";
    append_number(out, row.recorded_peak ? row.recorded_peak
                       : track           ? track->peak_bytes
                                         : std::nullopt);
    out += ",\"first_seen\":";
    out += track ? std::to_string((long long)std::floor(track->first_seen)) : "null";
  }
  out += '}';
}

void append_source(std::string& out, const SourceHealth& source) {
  out += "{\"name\":";
  json_append_string(out, source.name);
  out += ",\"present\":";
  out += source.present ? "true" : "false";
  out += ",\"ok\":";
  out += source.ok ? "true" : "false";
  out += ",\"message\":";
  append_string_or_null(out, source.message);
  out += '}';
}

}  // namespace

void json_append_string(std::string& out, const std::string& bytes) {
  out += '"';
  qv_append_utf8(out, bytes, [](std::string& to, const unsigned char* c, size_t length) {
    if (c[0] == '"' || c[0] == '\\') {
      to += '\\';
      to += char(c[0]);
    } else if (c[0] < 0x20 || c[0] == 0x7f) {
      append_escape(to, c[0]);
    } else if (length == 2 && c[0] == 0xc2 && c[1] <= 0x9f) {
      append_escape(to, c[1]);  // a C1 control: escaped, so a document printed on a terminal
                                // cannot drive it (U+009B is CSI)
    } else {
      return false;
    }
    return true;
  });
  out += '"';
}

std::string snapshot_json(const Snapshot& snapshot, long top, const JsonContext& context) {
  std::string out;
  TextSink sink(out);
  write_snapshot_json(snapshot, top, context, sink);
  return out;
}

void write_snapshot_json(const Snapshot& snapshot, long top, const JsonContext& context,
                         TextSink& sink) {
  std::string& out = sink.out();
  out += "{\"time\":";
  json_append_string(out, context.time);
  out += ",\"host\":";
  append_string_or_null(out, context.host);
  out += ",\"status\":";
  json_append_string(out, snapshot.status);
  out += ",\"ok\":";
  out += snapshot_ok(snapshot) ? "true" : "false";
  out += ",\"unreadable_processes\":" + std::to_string(snapshot.unreadable_processes);
  out += ",\"sources\":[";
  for (size_t i = 0; i < snapshot.sources.size(); ++i) {
    if (i) out += ',';
    append_source(out, snapshot.sources[i]);
  }
  out += ']';
  if (snapshot.origin == SnapshotOrigin::fleet) {
    // The machines whose figures stopped arriving, and what the server warned of.
    out += ",\"stale_nodes\":[";
    for (size_t i = 0; i < snapshot.stale_nodes.size(); ++i) {
      out += i ? ",{\"node\":" : "{\"node\":";
      json_append_string(out, snapshot.stale_nodes[i].node);
      out += ",\"age_seconds\":";
      append_figure(out, snapshot.stale_nodes[i].age_seconds);
      out += '}';
    }
    out += "],\"warnings\":[";
    for (size_t i = 0; i < snapshot.warnings.size(); ++i) {
      if (i) out += ',';
      json_append_string(out, snapshot.warnings[i]);
    }
    out += ']';
  }
  out += ",\"devices\":[";
  for (size_t i = 0; i < snapshot.devices.size(); ++i) {
    if (i) out += ',';
    append_device(out, snapshot.devices[i]);
  }
  out += ']';
  const size_t limit = size_t(std::max(top, 0L));
  if (!context.filter.empty()) {
    out += ",\"filter\":";
    json_append_string(out, context.filter);
  }
  if (context.group != GroupKey::none) {
    out += ",\"group_by\":\"";
    out += group_key_name(context.group);
    out += "\",\"groups\":[";
    const std::vector<RowGroup> groups = group_rows(snapshot.rows, context.group, context.filter);
    for (size_t i = 0; i < std::min(limit, groups.size()); ++i) {
      const RowGroup& g = groups[i];
      out += i ? ",{\"key\":" : "{\"key\":";
      json_append_string(out, g.key);
      out += ",\"processes\":" + std::to_string(g.processes) + ",\"memory_bytes\":";
      append_number(out, g.mem_bytes);
      out += ",\"pids\":[";
      std::vector<int32_t> pids;
      for (size_t m : g.members)
        // A fleet's workloads have no pid (0): the group names the processes it has.
        if (snapshot.rows[m].pid > 0 &&
            std::find(pids.begin(), pids.end(), snapshot.rows[m].pid) == pids.end())
          pids.push_back(snapshot.rows[m].pid);
      for (size_t p = 0; p < pids.size(); ++p) out += (p ? "," : "") + std::to_string(pids[p]);
      out += "]}";
      sink.row_done();
    }
    out += ']';
  }
  out += ",\"processes\":[";
  size_t shown = 0;
  for (size_t i = 0; i < snapshot.rows.size(); ++i) {
    if (shown == limit) break;
    if (context.name_rows && i % JsonContext::kNamedBatch == 0)
      context.name_rows(i, std::min(snapshot.rows.size(), i + JsonContext::kNamedBatch));
    const VramUser& row = snapshot.rows[i];
    if (!row_matches(row, context.filter)) continue;
    if (shown++) out += ',';
    append_process(out, row, snapshot, context.history);
    sink.row_done();
  }
  out += "]}";
}
