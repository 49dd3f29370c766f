// What the table shows, without any drawing: the first Top rows of a snapshot in the order of the
// column the user sorts by, their cells, the selection (kept on the same process across
// snapshots), the scroll position and the summary line; optionally only the processes that
// match a filter, and one row per group of processes (by user, container or command). The
// window and any other view of the table own one each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "model.h"
#include "view/columns.h"

class TableView {
 public:
  // Shows the first `top` rows of `snapshot`, sorted as before; the selection stays on the same
  // process where it is still shown, else on the same place. With a filter, the first `top`
  // processes that match; with a group key, the `top` groups that hold the most memory. The PEAK
  // column comes from `history` (which has recorded the snapshot, and outlives the view's use of
  // it); without one it is "-".
  void show(const Snapshot& snapshot, long top, const History* history = nullptr);
  // Sorts by `column`; the same column again reverses the order. Memory and peak start with the
  // largest, every other column ascends. The selection stays on its process.
  void sort_by(TableColumn column);
  // Groups the rows by `key` (none: one row per process) and shows the last snapshot again.
  void set_group(GroupKey key);
  GroupKey group() const { return group_; }
  // Keeps the processes whose name, command line, user or container holds `text` (any case);
  // empty: every process. Shows the last snapshot again.
  void set_filter(const std::string& text);
  const std::string& filter() const { return filter_; }
  // Whether the snapshots this view shows need the facts of every process, not only the first
  // Top: it groups or filters.
  bool needs_every_row() const { return group_ != GroupKey::none || !filter_.empty(); }
  // Whether the last snapshot has live rows past Top, whose facts a live snapshot reads only when
  // the view needs every row.
  bool rows_past_top() const {
    return last_.origin == SnapshotOrigin::live && top_ >= 0 && last_.rows.size() > size_t(top_);
  }

  // Whether the rows are a fleet's, which its server groups and filters (a change asks it again).
  bool fleet() const { return last_.origin == SnapshotOrigin::fleet; }

  size_t size() const { return rows_.size(); }
  // The rows shown; grouped, one per group with the group's memory and its first process's pid.
  const std::vector<VramUser>& rows() const { return rows_; }
  const std::vector<GpuDevice>& devices() const { return devices_; }
  // The device lines a view draws in `room` lines: the devices, or a fleet's with the GPUs of its
  // least busy machines folded into one line each where they do not fit.
  void fold_devices(size_t room);
  const std::vector<GpuDevice>& device_lines() const { return device_lines_; }
  // Whether a shown row has a system memory figure (the SYS MEM column).
  bool system_memory() const { return system_memory_; }
  // Whether a row shown has a container, pod or service to show (a terminal leaves the column
  // out while none has).
  bool any_container() const;
  // Whether a shown row's source can tell how busy it keeps its GPU (the GPU% column).
  bool gpu_activity() const { return gpu_activity_; }
  // Whether a shown row is a fleet's, on a machine it names (the NODE column).
  bool nodes() const { return nodes_; }
  TableColumn sort_column() const { return sort_column_; }
  bool sort_descending() const { return sort_descending_; }
  // The processes of a row: 1 without a group key.
  size_t processes(size_t row) const;
  // A column's caption: grouped, the PID column counts the processes ("PROCS").
  const char* caption(TableColumn column) const;

  // One cell as the table shows it; grouped, a column whose processes differ shows "*" (the
  // command column lists their names).
  std::string cell(size_t row, TableColumn column) const;
  // The process's name and then the rest of its command line, for a COMMAND column wide enough
  // to show more than the name.
  std::string command_cell(size_t row) const;
  // "live: showing top 3 of 5 GPU processes; total 11264 MiB (11.00 GiB)", and what else the
  // snapshot says of itself (no GPU found, processes that could not be read).
  const std::string& summary() const { return summary_; }

  // The selected row's index (0 when there are no rows), moved within the rows.
  int selected() const { return selected_; }
  void select(int index);
  // The selected process's pid (grouped: the group's first), or -1 without rows.
  int selected_pid() const;
  // The selected process's full command line (grouped: the group's pids); empty without rows.
  std::string selected_command() const;
  // The selected row; null without rows.
  const VramUser* selected_row() const;
  // The selected row when it is one process, which ending may be offered for: null without rows
  // and on a group row, which stands for several processes (and holds their total).
  const VramUser* endable_row() const;
  // The first row in view, as the view last set it.
  int scroll() const { return scroll_; }
  void set_scroll(int first) { scroll_ = first < 0 ? 0 : first; }

 private:
  struct Group {
    std::string key;    // what the rows share; grouped rows are kept selected by it
    std::string label;  // the key as its column shows it
    std::vector<int32_t> pids;
    std::vector<ProcessKey> members;  // each member as the history knows it
    std::vector<std::string> names;   // the distinct process names, in order of memory
    size_t users = 0;                 // distinct owners
    size_t series = 0;                // a fleet's: the server's series the group sums
    bool same_user = true, same_gpu = true, same_kind = true, same_container = true,
         same_node = true;
  };
  void rebuild();
  void sort_rows();
  std::string identity(size_t row) const;
  void select_identity(const std::string& identity, int fallback);
  uint64_t peak_of(const VramUser& row) const;

  Snapshot last_;  // the snapshot shown, whole, so that a new group or filter can show it again
  long top_ = 0;
  std::vector<VramUser> rows_;
  std::vector<Group> groups_;  // beside rows_ when grouped
  std::vector<GpuDevice> devices_;
  std::vector<GpuDevice> device_lines_;
  size_t device_room_ = SIZE_MAX;
  std::unordered_map<ProcessKey, uint64_t, ProcessKeyHash> peaks_;  // rows with a known peak
  GroupKey group_ = GroupKey::none;
  std::string filter_;
  const History* history_ = nullptr;
  TableColumn sort_column_ = kColMem;
  bool system_memory_ = false;
  bool gpu_activity_ = false;
  bool nodes_ = false;
  bool sort_descending_ = true;
  int selected_ = 0;
  int scroll_ = 0;
  std::string summary_;
};

// One cell of a row as every table shows it: "-" for a row without a GPU, "N/A" for memory the
// driver does not tell, names with their control characters as '?'; GPU% "?" where its source
// has not measured it yet (a first snapshot), "-" where no source can.
std::string table_cell(const VramUser& row, TableColumn column,
                       const std::vector<GpuDevice>& devices);
