#include "output/json.h"

#include <algorithm>
#include <cstdio>

#include "output/output.h"
#include "output/utf8.h"
#include "sources/process_info.h"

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
  out += '}';
}

void append_process(std::string& out, const VramUser& row, const Snapshot& snapshot,
                    const std::string& procfs) {
  out += "{\"pid\":" + std::to_string(row.pid) + ",\"user\":";
  append_string_or_null(out, row.user);
  out += ",\"gpu\":";
  out += row.gpu >= 0 ? std::to_string(row.gpu) : "null";
  out += ",\"kind\":";
  json_append_string(out, kind_name(row, snapshot.devices));
  out += ",\"memory_bytes\":";
  append_number(out, row.mem_bytes);
  out += ",\"name\":";
  json_append_string(out, row.comm);
  out += ",\"command\":";
  json_append_string(out, read_command_line(row.pid, procfs));
  out += '}';
}

}  // namespace

void json_append_string(std::string& out, const std::string& bytes) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    size_t bad = 1;
    const size_t length = utf8_char_length(p + i, n - i, bad);
    if (length == 0) {
      out += kReplacementCharacter;
      i += bad;
      continue;
    }
    const unsigned char byte = p[i];
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += char(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      append_escape(out, byte);
    } else if (length == 2 && byte == 0xc2 && p[i + 1] <= 0x9f) {
      append_escape(out, p[i + 1]);  // a C1 control: escaped, so a document printed on a terminal
                                     // cannot drive it (U+009B is CSI)
    } else {
      out.append(bytes, i, length);
    }
    i += length;
  }
  out += '"';
}

std::string snapshot_json(const Snapshot& snapshot, long top, const JsonContext& context) {
  std::string out = "{\"time\":";
  json_append_string(out, context.time);
  out += ",\"host\":";
  append_string_or_null(out, context.host);
  out += ",\"status\":";
  json_append_string(out, snapshot.status);
  out += ",\"ok\":";
  out += snapshot.answered ? "true" : "false";
  out += ",\"unreadable_processes\":" + std::to_string(snapshot.unreadable_processes);
  out += ",\"devices\":[";
  for (size_t i = 0; i < snapshot.devices.size(); ++i) {
    if (i) out += ',';
    append_device(out, snapshot.devices[i]);
  }
  out += "],\"processes\":[";
  const size_t shown = std::min(snapshot.rows.size(), size_t(std::max(top, 0L)));
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ',';
    append_process(out, snapshot.rows[i], snapshot, context.procfs);
  }
  out += "]}";
  return out;
}
