// What the table shows, without any drawing: the first Top rows of a snapshot in the order of the
// column the user sorts by, their cells, the selection (kept on the same process across
// snapshots), the scroll position and the summary line. The window and any other view of the
// table own one each.
#pragma once

#include <string>
#include <vector>

#include "model.h"
#include "view/columns.h"

class TableView {
 public:
  // Shows the first `top` rows of `snapshot`, sorted as before; the selection stays on the same
  // process where it is still shown, else on the same place.
  void show(const Snapshot& snapshot, long top);
  // Sorts by `column`; the same column again reverses the order. Memory starts with the largest,
  // every other column ascends. The selection stays on its process.
  void sort_by(TableColumn column);

  size_t size() const { return rows_.size(); }
  const std::vector<VramUser>& rows() const { return rows_; }
  const std::vector<GpuDevice>& devices() const { return devices_; }
  // Whether a shown row has a system memory figure (the SYS MEM column).
  bool system_memory() const { return system_memory_; }
  // Whether a shown row's source can tell how busy it keeps its GPU (the GPU% column).
  bool gpu_activity() const { return gpu_activity_; }
  TableColumn sort_column() const { return sort_column_; }
  bool sort_descending() const { return sort_descending_; }

  // One cell as the table shows it.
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
  // The selected process's pid, or -1 without rows.
  int selected_pid() const;
  // The selected process's full command line; empty without rows.
  std::string selected_command() const;
  // The first row in view, as the view last set it.
  int scroll() const { return scroll_; }
  void set_scroll(int first) { scroll_ = first < 0 ? 0 : first; }

 private:
  void sort_rows();
  void select_pid(int pid, int fallback);

  std::vector<VramUser> rows_;
  std::vector<GpuDevice> devices_;
  TableColumn sort_column_ = kColMem;
  bool system_memory_ = false;
  bool gpu_activity_ = false;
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
