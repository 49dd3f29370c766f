#include "view/table_view.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <quorvel/units.h>

namespace {

bool memory_known(const VramUser& u) { return u.mem_bytes.has_value(); }

// One column's order of two rows: negative, 0 or positive, as strcmp.
int compare(TableColumn column, const VramUser& a, const VramUser& b,
            const std::vector<GpuDevice>& devices) {
  auto order = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (column) {
    case kColUser:
      return order(a.user, b.user);
    case kColGpu:  // rows without a device after every device
      return order(a.gpu < 0 ? INT32_MAX : a.gpu, b.gpu < 0 ? INT32_MAX : b.gpu);
    case kColType:
      return order(kind_text(a, devices, KindWords::short_form),
                   kind_text(b, devices, KindWords::short_form));
    case kColMem:
      return order(a.mem_bytes.value_or(0), b.mem_bytes.value_or(0));
    case kColSysMem:
      return order(a.system_mem_bytes.value_or(0), b.system_mem_bytes.value_or(0));
    case kColCommand:
      return order(printable_name(a.comm), printable_name(b.comm));
    case kColGpuUtil:
      return order(a.gpu_percent.value_or(-1), b.gpu_percent.value_or(-1));
    case kColHostMem:
      return order(a.host_memory_bytes.value_or(0), b.host_memory_bytes.value_or(0));
    case kColCpu:
      return order(a.cpu_percent.value_or(-1), b.cpu_percent.value_or(-1));
    case kColPid:
    default:
      return order(a.pid, b.pid);
  }
}

std::string percent_text(double percent) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", percent);
  return text;
}

std::string summary_of(const Snapshot& snapshot, size_t shown) {
  const char* source = snapshot.origin == SnapshotOrigin::example ? "mock" : "live";
  const size_t rows = snapshot.rows.size();
  const unsigned long long total = total_mib(snapshot.rows, shown);
  char text[256];
  if (rows == 0)
    std::snprintf(text, sizeof text, "(no GPU processes)");
  else if (shown < rows)
    std::snprintf(text, sizeof text,
                  "%s: showing top %zu of %zu GPU processes; total %llu MiB (%.2f GiB)", source,
                  shown, rows, total, total / 1024.0);
  else
    std::snprintf(text, sizeof text, "%s: %zu GPU processes; total %llu MiB (%.2f GiB)", source,
                  rows, total, total / 1024.0);
  std::string summary = snapshot.probe_ran
                            ? "(no GPU -- use Show example data for a synthetic trace)"
                            : std::string(text);
  if (snapshot.unreadable_processes > 0)
    summary += "; " + unreadable_note(snapshot.unreadable_processes);
  return summary;
}

}  // namespace

std::string table_cell(const VramUser& u, TableColumn column,
                       const std::vector<GpuDevice>& devices) {
  switch (column) {
    case kColPid:
      return std::to_string(u.pid);
    case kColUser:
      return u.user.empty() ? "?" : printable_name(u.user.c_str());
    case kColGpu:
      if (u.gpu < 0) return "-";
      if (const GpuDevice* device = device_of(u, devices)) return std::to_string(device->index);
      return "?";
    case kColType:
      return kind_text(u, devices, KindWords::short_form);
    case kColMem:
      return memory_known(u) ? qv_format_mib(u.mem_mib) : "N/A";
    case kColSysMem:
      return u.system_mem_bytes ? qv_format_mib(*u.system_mem_bytes >> 20) : "-";
    case kColCommand:
      return printable_name(u.comm);
    case kColGpuUtil:
      if (u.gpu_percent) return percent_text(*u.gpu_percent);
      return u.gpu_activity_source ? "?" : "-";
    case kColHostMem:
      return u.host_memory_bytes ? qv_format_mib(*u.host_memory_bytes >> 20) : "?";
    case kColCpu:
      return u.cpu_percent ? percent_text(*u.cpu_percent) : "?";
    default:
      return "";
  }
}

void TableView::show(const Snapshot& snapshot, long top) {
  const int keep_pid = selected_pid(), keep_index = selected_;
  const size_t shown = top < 0 ? 0 : std::min(size_t(top), snapshot.rows.size());
  rows_.assign(snapshot.rows.begin(), snapshot.rows.begin() + long(shown));
  devices_ = snapshot.devices;
  system_memory_ = std::any_of(rows_.begin(), rows_.end(),
                               [](const VramUser& u) { return u.system_mem_bytes.has_value(); });
  gpu_activity_ = std::any_of(rows_.begin(), rows_.end(), [](const VramUser& u) {
    return u.gpu_activity_source || u.gpu_percent.has_value();
  });
  sort_rows();
  select_pid(keep_pid, keep_index);
  summary_ = summary_of(snapshot, shown);
}

void TableView::sort_by(TableColumn column) {
  if (column == sort_column_) {
    sort_descending_ = !sort_descending_;
  } else {
    sort_column_ = column;
    sort_descending_ = column == kColMem || column == kColSysMem || column == kColGpuUtil ||
                       column == kColHostMem || column == kColCpu;
  }
  const int pid = selected_pid();
  sort_rows();
  select_pid(pid, 0);
}

std::string TableView::cell(size_t row, TableColumn column) const {
  return row < rows_.size() ? table_cell(rows_[row], column, devices_) : std::string();
}

void TableView::select(int index) {
  selected_ = std::max(0, std::min(index, int(rows_.size()) - 1));
}

int TableView::selected_pid() const {
  return size_t(selected_) < rows_.size() ? rows_[size_t(selected_)].pid : -1;
}

std::string TableView::command_cell(size_t row) const {
  if (row >= rows_.size()) return std::string();
  const VramUser& u = rows_[row];
  const std::string name = printable_name(u.comm);
  const std::string& line = u.command;
  if (line.empty() || line == "?") return name;
  // The name stands for the program's own word when that word ends in it (a path, or the full
  // name the kernel cut to 15 bytes): "llama-server --n-gpu-layers 99", not the path twice.
  // The program's word ends at a space, or at its closing quote ("C:\Program Files\x.exe").
  const bool quoted = line[0] == '"';
  const size_t end = quoted ? line.find('"', 1) : line.find(' ');
  const std::string program =
      quoted ? line.substr(1, end == std::string::npos ? end : end - 1) : line.substr(0, end);
  const size_t rest = end == std::string::npos ? end : end + (quoted ? 1 : 0);
  const std::string base = program.substr(program.find_last_of("/\\") + 1);
  if (!name.empty() && base.compare(0, name.size(), name) == 0)
    return rest == std::string::npos ? base : base + line.substr(rest);
  return name + "  " + line;
}

std::string TableView::selected_command() const {
  return size_t(selected_) < rows_.size() ? rows_[size_t(selected_)].command : std::string();
}

// Either way; equal rows by lower pid, and rows whose memory is unknown after every row with a
// figure when sorting by memory.
void TableView::sort_rows() {
  std::stable_sort(rows_.begin(), rows_.end(), [this](const VramUser& a, const VramUser& b) {
    const bool by_memory = sort_column_ == kColMem;
    if (by_memory && memory_known(a) != memory_known(b)) return memory_known(a);
    const int c = by_memory && !memory_known(a) ? 0 : compare(sort_column_, a, b, devices_);
    if (c == 0) return a.pid < b.pid;
    return sort_descending_ ? c > 0 : c < 0;
  });
}

void TableView::select_pid(int pid, int fallback) {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].pid == pid) {
      selected_ = int(i);
      return;
    }
  select(fallback);
}
