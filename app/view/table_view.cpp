#include "view/table_view.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unordered_set>

#include <quorvel/units.h>

#include "view/device_text.h"

namespace {

bool memory_known(const VramUser& u) { return u.mem_bytes.has_value(); }

// One column's order of two rows: negative, 0 or positive, as strcmp.
int compare(TableColumn column, const VramUser& a, const VramUser& b,
            const std::vector<GpuDevice>& devices) {
  auto order = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (column) {
    case kColUser:
      return order(a.texts->user, b.texts->user);
    case kColNode:
      return order(a.texts->node, b.texts->node);
    case kColGpu:  // rows without a device after every device
      return order(a.gpu < 0 ? INT32_MAX : a.gpu, b.gpu < 0 ? INT32_MAX : b.gpu);
    case kColType:
      return order(kind_text(a, devices, KindWords::short_form),
                   kind_text(b, devices, KindWords::short_form));
    case kColMem:
      return order(a.mem_bytes.value_or(0), b.mem_bytes.value_or(0));
    case kColContainer:
      return order(workload_text(a.texts->workload), workload_text(b.texts->workload));
    case kColSysMem:
      return order(a.system_mem_bytes.value_or(0), b.system_mem_bytes.value_or(0));
    case kColCommand:
      return order(printable_name(a.texts->comm), printable_name(b.texts->comm));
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

const char* source_of(const Snapshot& snapshot) {
  switch (snapshot.origin) {
    case SnapshotOrigin::example:
      return "mock";
    case SnapshotOrigin::fleet:
      return "fleet";
    case SnapshotOrigin::replay:
      return "replay";
    default:
      return "live";
  }
}

std::string with_total(const char* text, uint64_t total_mib) {
  char line[320];
  std::snprintf(line, sizeof line, "%s; total %llu MiB (%.2f GiB)", text,
                (unsigned long long)total_mib, total_mib / 1024.0);
  return line;
}

std::string percent_text(double percent) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", percent);
  return text;
}

// "8 GPU processes", and where a process holds several GPUs, the rows too: "8 GPU processes in
// 9 rows". The status line counts processes, so the summary does.
std::string processes_text(size_t processes, size_t rows) {
  char text[96];
  if (rows == processes)
    std::snprintf(text, sizeof text, "%zu GPU processes", processes);
  else
    std::snprintf(text, sizeof text, "%zu GPU processes in %zu rows", processes, rows);
  return text;
}

std::string summary_of(const Snapshot& snapshot, size_t shown) {
  const char* source = source_of(snapshot);
  if (snapshot.origin == SnapshotOrigin::fleet) {
    // A fleet's server sends only the rows shown (workloads, not processes of this machine), and
    // counting the rest would cost it another pass over every series.
    const size_t rows = snapshot.rows.size();
    const unsigned long long total = total_mib(snapshot.rows, shown);
    char text[256];
    if (rows == 0)
      std::snprintf(text, sizeof text, "(no GPU workloads)");
    else if (shown < rows)
      std::snprintf(text, sizeof text,
                    "%s: showing top %zu of %zu GPU workloads; total %llu MiB (%.2f GiB)", source,
                    shown, rows, total, total / 1024.0);
    else
      std::snprintf(text, sizeof text, "%s: %zu GPU workloads; total %llu MiB (%.2f GiB)", source,
                    rows, total, total / 1024.0);
    return text;
  }
  const size_t rows = snapshot.rows.size();
  const size_t processes = process_count(snapshot.rows);
  const unsigned long long total = total_mib(snapshot.rows, shown);
  char text[256];
  if (rows == 0)
    std::snprintf(text, sizeof text, "(no GPU processes)");
  else if (shown < rows && rows == processes)
    std::snprintf(text, sizeof text,
                  "%s: showing top %zu of %zu GPU processes; total %llu MiB (%.2f GiB)", source,
                  shown, rows, total, total / 1024.0);
  else if (shown < rows)
    std::snprintf(text, sizeof text,
                  "%s: showing top %zu of %zu rows (%zu GPU processes); total %llu MiB (%.2f GiB)",
                  source, shown, rows, processes, total, total / 1024.0);
  else
    std::snprintf(text, sizeof text, "%s: %s; total %llu MiB (%.2f GiB)", source,
                  processes_text(processes, rows).c_str(), total, total / 1024.0);
  return text;
}

// The notes every summary ends with: no GPU, processes that could not be read.
std::string with_notes(const Snapshot& snapshot, std::string summary) {
  if (snapshot.probe_ran) summary = "(no GPU -- use Show example data for a synthetic trace)";
  if (snapshot.unreadable_processes > 0)
    summary += "; " + unreadable_note(snapshot.unreadable_processes);
  if (snapshot.other_namespace_pids > 0)
    summary += "; " + other_namespace_note(snapshot.other_namespace_pids);
  return summary;
}

// "12 of 40 GPU processes match \"py\"", or "40 GPU processes": processes, not rows.
std::string processes_phrase(const std::vector<VramUser>& rows, const std::string& filter) {
  if (filter.empty()) return processes_text(process_count(rows), rows.size());
  std::unordered_set<int32_t> matched;
  for (const VramUser& row : rows)
    if (row_matches(row, filter)) matched.insert(row.pid);
  char text[192];
  std::snprintf(text, sizeof text, "%zu of %zu GPU processes match \"%s\"", matched.size(),
                process_count(rows), printable_name(filter.c_str()).c_str());
  return text;
}

}  // namespace

uint64_t TableView::peak_of(const VramUser& row) const {
  auto it = peaks_.find(process_key(row));
  return it == peaks_.end() ? 0 : it->second;
}

std::string table_cell(const VramUser& u, TableColumn column,
                       const std::vector<GpuDevice>& devices) {
  switch (column) {
    case kColPid:  // a fleet's rows are workloads unless its machines export their pids
      return u.pid > 0 ? std::to_string(u.pid) : "-";
    case kColNode:
      return u.texts->node.empty() ? "-" : printable_name(u.texts->node);
    case kColUser:
      return u.texts->user.empty() ? "?" : printable_name(u.texts->user.c_str());
    case kColGpu:
      if (u.gpu < 0) return "-";
      if (const GpuDevice* device = device_of(u, devices)) return device_label(*device);
      return "?";
    case kColType:
      return kind_text(u, devices, KindWords::short_form);
    case kColMem:
      return memory_known(u) ? qv_format_mib(u.mem_mib) : "N/A";
    case kColContainer:
      return printable_name(workload_text(u.texts->workload).c_str());
    case kColSysMem:
      return u.system_mem_bytes ? qv_format_mib(*u.system_mem_bytes >> 20) : "-";
    case kColCommand:
      return printable_name(u.texts->comm);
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

void TableView::show(const Snapshot& snapshot, long top, const History* history) {
  last_ = snapshot;
  top_ = top;
  history_ = history;
  rebuild();
}

void TableView::set_group(GroupKey key) {
  group_ = key;
  // Grouped, the PID column counts processes: memory is what ranks groups, so sorting starts there.
  if (key != GroupKey::none && sort_column_ == kColPid) sort_column_ = kColMem;
  rebuild();
}

void TableView::fold_devices(size_t room) {
  device_room_ = room;
  device_lines_ = fold_device_lines(devices_, room);
}

void TableView::set_filter(const std::string& text) {
  filter_ = text;
  rebuild();
}

void TableView::rebuild() {
  const std::string keep = identity(size_t(selected_));
  const int keep_index = selected_;
  const Snapshot& snapshot = last_;
  const size_t limit = top_ < 0 ? 0 : size_t(top_);
  devices_ = snapshot.devices;
  device_lines_ = fold_device_lines(devices_, device_room_);
  rows_.clear();
  groups_.clear();
  size_t matched = 0;
  for (const VramUser& row : snapshot.rows) matched += row_matches(row, filter_) ? 1 : 0;

  if (group_ == GroupKey::none) {
    for (const VramUser& row : snapshot.rows)
      if (rows_.size() < limit && row_matches(row, filter_)) rows_.push_back(row);
    if (filter_.empty()) {
      summary_ = summary_of(snapshot, rows_.size());
    } else {
      const std::string phrase = processes_phrase(snapshot.rows, filter_);
      char text[256];
      if (rows_.size() < matched)
        std::snprintf(text, sizeof text, "%s: showing top %zu; %s", source_of(snapshot),
                      rows_.size(), phrase.c_str());
      else
        std::snprintf(text, sizeof text, "%s: %s", source_of(snapshot), phrase.c_str());
      summary_ = with_total(text, total_mib(rows_, rows_.size()));
    }
  } else {
    const std::vector<RowGroup> all = group_rows(snapshot.rows, group_, filter_);
    const size_t all_groups = all.size();
    // The Top groups, those that hold the most; each one's first row is its largest.
    for (size_t i = 0; i < std::min(all_groups, limit); ++i) {
      const RowGroup& found = all[i];
      const VramUser& first = snapshot.rows[found.members.front()];
      Group g;
      g.key = found.key;
      g.label = found.label;
      std::vector<std::string> users;
      for (size_t m : found.members) {
        const VramUser& row = snapshot.rows[m];
        g.members.push_back(process_key(row));
        if (std::find(users.begin(), users.end(), row.texts->user) == users.end())
          users.push_back(row.texts->user);
        g.same_user = g.same_user && row.texts->user == first.texts->user;
        g.same_node = g.same_node && row.texts->node == first.texts->node;
        g.same_gpu = g.same_gpu && row.gpu == first.gpu;
        g.same_kind = g.same_kind && row.kind == first.kind;
        g.same_container = g.same_container && workload_text(row.texts->workload) ==
                                                   workload_text(first.texts->workload);
        if (row.series > 0)
          g.series += row.series;
        else if (std::find(g.pids.begin(), g.pids.end(), row.pid) == g.pids.end())
          g.pids.push_back(row.pid);
        const std::string name = printable_name(row.texts->comm);
        if (std::find(g.names.begin(), g.names.end(), name) == g.names.end())
          g.names.push_back(name);
      }
      g.users = users.size();
      VramUser sum = first;
      set_memory(sum, found.mem_bytes);
      rows_.push_back(sum);
      groups_.push_back(std::move(g));
    }
    const std::string phrase = processes_phrase(snapshot.rows, filter_);
    char text[288];
    if (rows_.size() < all_groups)
      std::snprintf(text, sizeof text, "%s: showing top %zu of %zu groups by %s (%s)",
                    source_of(snapshot), rows_.size(), all_groups, group_key_name(group_),
                    phrase.c_str());
    else
      std::snprintf(text, sizeof text, "%s: %zu group%s by %s (%s)", source_of(snapshot),
                    all_groups, all_groups == 1 ? "" : "s", group_key_name(group_), phrase.c_str());
    summary_ = snapshot.rows.empty() ? "(no GPU processes)"
                                     : with_total(text, total_mib(rows_, rows_.size()));
  }
  if (snapshot.rows.empty()) summary_ = "(no GPU processes)";
  summary_ = with_notes(snapshot, summary_);
  peaks_.clear();
  // A replay's rows carry the peak they had at the moment shown; the history's spans the whole
  // recording.
  if (group_ == GroupKey::none)
    for (const VramUser& row : rows_) {
      if (row.recorded_peak) {
        peaks_[process_key(row)] = *row.recorded_peak;
      } else if (const ProcessTrack* track =
                     history_ ? history_->process(process_key(row)) : nullptr) {
        if (track->peak_bytes) peaks_[process_key(row)] = *track->peak_bytes;
      }
    }
  // A group's peak is the most its members held together in one sample, kept under the key of
  // the row that stands for it.
  if (history_ && group_ != GroupKey::none)
    for (size_t r = 0; r < rows_.size(); ++r) {
      std::vector<uint64_t> sums(history_->size());
      std::vector<bool> known(history_->size());
      for (const ProcessKey& key : groups_[r].members) {
        const MemorySeries series = history_->process_memory(key);
        for (size_t i = 0; i < series.size() && i < sums.size(); ++i)
          if (series[i]) sums[i] += *series[i], known[i] = true;
      }
      std::optional<uint64_t> peak;
      for (size_t i = 0; i < sums.size(); ++i)
        if (known[i] && (!peak || sums[i] > *peak)) peak = sums[i];
      if (peak) peaks_[process_key(rows_[r])] = *peak;
    }
  system_memory_ = std::any_of(rows_.begin(), rows_.end(),
                               [](const VramUser& u) { return u.system_mem_bytes.has_value(); });
  gpu_activity_ = std::any_of(rows_.begin(), rows_.end(), [](const VramUser& u) {
    return u.gpu_activity_source || u.gpu_percent.has_value();
  });
  nodes_ = std::any_of(rows_.begin(), rows_.end(),
                       [](const VramUser& u) { return !u.texts->node.empty(); });
  sort_rows();
  select_identity(keep, keep_index);
}

void TableView::sort_by(TableColumn column) {
  if (column == sort_column_) {
    sort_descending_ = !sort_descending_;
  } else {
    sort_column_ = column;
    sort_descending_ = column == kColMem || column == kColSysMem || column == kColPeak ||
                       column == kColGpuUtil || column == kColHostMem || column == kColCpu;
  }
  const std::string keep = identity(size_t(selected_));
  sort_rows();
  select_identity(keep, 0);
}

size_t TableView::processes(size_t row) const {
  if (group_ == GroupKey::none) return row < rows_.size() ? 1 : 0;
  return row < groups_.size() ? groups_[row].pids.size() + groups_[row].series : 0;
}

const char* TableView::caption(TableColumn column) const {
  if (column == kColPid && group_ != GroupKey::none) return "PROCS";
  return column >= 0 && column < kColumnCount ? kColumnCaptions[column] : "";
}

std::string TableView::cell(size_t row, TableColumn column) const {
  if (row >= rows_.size()) return std::string();
  if (column == kColPeak) {
    auto it = peaks_.find(process_key(rows_[row]));
    return it == peaks_.end() ? "-" : qv_format_mib(it->second >> 20);
  }
  if (group_ == GroupKey::none) return table_cell(rows_[row], column, devices_);
  const Group& g = groups_[row];
  const VramUser& sum = rows_[row];
  switch (column) {
    case kColPid:
      return std::to_string(processes(row));
    case kColUser:
      return group_ == GroupKey::user ? g.label
             : g.same_user            ? table_cell(sum, column, devices_)
                                      : std::to_string(g.users) + " users";
    case kColNode:
      if (group_ == GroupKey::node) return g.label;
      return g.same_node ? table_cell(sum, column, devices_) : "*";
    case kColGpu:
      return g.same_gpu ? table_cell(sum, column, devices_) : "*";
    case kColType:
      return g.same_kind ? table_cell(sum, column, devices_) : "*";
    case kColContainer:
      if (group_ == GroupKey::container) return g.label;
      return g.same_container ? table_cell(sum, column, devices_) : "*";
    case kColCommand: {
      if (group_ == GroupKey::command) return g.label;
      std::string names;
      for (const std::string& name : g.names) names += (names.empty() ? "" : ", ") + name;
      return names;
    }
    default:
      return table_cell(sum, column, devices_);
  }
}

bool TableView::any_container() const {
  for (size_t r = 0; r < rows_.size(); ++r)
    if (!cell(r, kColContainer).empty()) return true;
  return false;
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
  const std::string name = printable_name(u.texts->comm);
  const std::string& line = u.texts->command;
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

const VramUser* TableView::selected_row() const {
  return size_t(selected_) < rows_.size() ? &rows_[size_t(selected_)] : nullptr;
}

const VramUser* TableView::endable_row() const {
  return group_ == GroupKey::none ? selected_row() : nullptr;
}

std::string TableView::selected_command() const {
  if (size_t(selected_) >= rows_.size()) return std::string();
  if (group_ == GroupKey::none) {
    const VramUser& row = rows_[size_t(selected_)];
    if (row.texts->node.empty()) return row.texts->command;
    // A fleet's row has no command line here: where it runs and whose it is.
    std::string text = printable_name(row.texts->comm) + " on " + printable_name(row.texts->node);
    if (const GpuDevice* device = device_of(row, devices_))
      text += ", GPU " + std::to_string(device->index) + " (" + device->name + ")";
    const Workload& w = row.texts->workload;
    if (!w.pod.empty()) text += ", pod " + printable_name(w.pod_namespace + "/" + w.pod);
    if (!w.container.empty()) text += ", container " + printable_name(w.container);
    if (!w.unit.empty()) text += ", " + printable_name(w.unit);
    if (!row.texts->user.empty()) text += ", user " + printable_name(row.texts->user);
    return text;
  }
  const Group& g = groups_[size_t(selected_)];
  if (g.series > 0)
    return std::to_string(g.series) + (g.series == 1 ? " workload on " : " workloads on ") +
           (g.same_node ? printable_name(rows_[size_t(selected_)].texts->node) : "several nodes");
  std::string text =
      std::to_string(g.pids.size()) + (g.pids.size() == 1 ? " process:" : " processes:");
  for (int32_t pid : g.pids) text += " " + std::to_string(pid);
  return text;
}

// Either way; equal rows by lower pid, and rows whose memory is unknown after every row with a
// figure when sorting by memory. Grouped, the PID column orders by the number of processes.
void TableView::sort_rows() {
  std::vector<size_t> order(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const bool grouped = group_ != GroupKey::none;
  std::stable_sort(order.begin(), order.end(), [this, grouped](size_t ia, size_t ib) {
    const VramUser& a = rows_[ia];
    const VramUser& b = rows_[ib];
    const bool by_memory = sort_column_ == kColMem;
    if (by_memory && memory_known(a) != memory_known(b)) return memory_known(a);
    int c = 0;
    if (by_memory && !memory_known(a))
      c = 0;
    else if (sort_column_ == kColPeak) {
      const uint64_t pa = peak_of(a), pb = peak_of(b);
      c = pa < pb ? -1 : (pb < pa ? 1 : 0);
    } else if (grouped && sort_column_ == kColPid)
      c = int(processes(ia)) - int(processes(ib));
    else if (grouped && sort_column_ != kColMem)
      c = cell(ia, sort_column_).compare(cell(ib, sort_column_));
    else
      c = compare(sort_column_, a, b, devices_);
    if (c == 0) return grouped ? groups_[ia].key < groups_[ib].key : a.pid < b.pid;
    return sort_descending_ ? c > 0 : c < 0;
  });
  std::vector<VramUser> rows;
  std::vector<Group> groups;
  for (size_t i : order) {
    rows.push_back(std::move(rows_[i]));
    if (grouped) groups.push_back(std::move(groups_[i]));
  }
  rows_ = std::move(rows);
  groups_ = std::move(groups);
}

std::string TableView::identity(size_t row) const {
  if (row >= rows_.size()) return std::string();
  // The rows may still be those of another group key: the groups tell.
  if (row < groups_.size()) return "g" + groups_[row].key;
  const VramUser& u = rows_[row];
  // A fleet's rows are told apart by where they are and whose they are, not by a pid.
  if (!u.texts->node.empty()) {
    const Workload& w = u.texts->workload;
    std::string key = "f" + u.texts->node;
    for (const std::string* part :
         {&w.pod_namespace, &w.pod, &w.container, &w.unit, &u.texts->user, &u.texts->comm})
      key += '\0' + *part;
    return key + '\0' + std::to_string(u.gpu) + '\0' + std::to_string(u.pid);
  }
  return "p" + std::to_string(u.pid);
}

void TableView::select_identity(const std::string& identity, int fallback) {
  for (size_t i = 0; !identity.empty() && i < rows_.size(); ++i)
    if (this->identity(i) == identity) {
      selected_ = int(i);
      return;
    }
  select(fallback);
}
