// The table's view without a display: which rows it shows and in what order, their cells, the
// selection across snapshots and sorts, and the summary line. Runs with DISPLAY unset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "example_data.h"
#include "view/table_view.h"

namespace {

VramUser process(int pid, const char* comm, std::optional<unsigned long long> mib, const char* user,
                 int gpu, ProcessKind kind) {
  VramUser u{};
  u.pid = pid;
  std::snprintf(u.comm, sizeof u.comm, "%s", comm);
  set_memory(u, mib ? std::optional<uint64_t>(*mib << 20) : std::nullopt);
  u.user = user;
  u.gpu = gpu;
  u.kind = kind;
  u.command = std::string(comm) + " --flag";
  return u;
}

// Four processes on two GPUs, sorted as collecting leaves them (memory first, unknown last).
Snapshot four() {
  Snapshot s;
  GpuDevice nv, amd;
  nv.index = 0, nv.driver = "nvidia";
  amd.index = 1, amd.driver = "amdgpu";
  s.devices = {nv, amd};
  s.rows = {process(30, "zeta", 4096, "bob", 0, ProcessKind::compute),
            process(10, "alpha", 2048, "carol", 1, ProcessKind::drm),
            process(20, "mid\x1b", 100, "alice", 0, ProcessKind::both),
            process(40, "gone", std::nullopt, "", -1, ProcessKind::graphics)};
  return s;
}

std::vector<int> pids(const TableView& view) {
  std::vector<int> out;
  for (const VramUser& row : view.rows()) out.push_back(row.pid);
  return out;
}

TEST(TableView, NeedsNoDisplay) { EXPECT_EQ(std::getenv("DISPLAY"), nullptr); }

// System memory has its column only while a shown row tells it; "-" for a row that does not.
TEST(TableView, SystemMemoryCellsWhileARowHasTheFigure) {
  Snapshot s = four();
  TableView view;
  view.show(s, 10);
  EXPECT_FALSE(view.system_memory());
  s.rows[1].system_mem_bytes = 900ull << 20;
  view.show(s, 10);
  EXPECT_TRUE(view.system_memory());
  EXPECT_EQ(view.cell(1, kColSysMem), "900 MiB");
  EXPECT_EQ(view.cell(0, kColSysMem), "-");
  view.sort_by(kColSysMem);
  EXPECT_EQ(view.rows()[0].pid, 10);
  view.show(s, 1);  // only the first row is shown, and it has none
  EXPECT_FALSE(view.system_memory());
}

TEST(TableView, CellsSortsAndReversesWithUnknownMemoryLast) {
  TableView view;
  view.show(four(), 10);
  EXPECT_EQ(pids(view), (std::vector<int>{30, 10, 20, 40}));
  const std::vector<std::vector<std::string>> cells = {
      {"30", "bob", "0", "C", "4.00 GiB", "-", "zeta"},
      {"10", "carol", "1", "amdgpu", "2.00 GiB", "-", "alpha"},
      {"20", "alice", "0", "C+G", "100 MiB", "-", "mid?"},
      {"40", "?", "-", "G", "N/A", "-", "gone"}};
  for (size_t r = 0; r < cells.size(); ++r)
    for (int c = 0; c < kColumnCount; ++c)
      EXPECT_EQ(view.cell(r, TableColumn(c)), cells[r][size_t(c)]) << r << ", " << c;
  EXPECT_EQ(view.cell(9, kColPid), "") << "past the rows";

  view.select(1);  // pid 10 stays selected through every sort
  struct {
    TableColumn column;
    std::vector<int> pids;
    bool descending;
  } clicks[] = {
      {kColPid, {10, 20, 30, 40}, false},     {kColPid, {40, 30, 20, 10}, true},
      {kColUser, {40, 20, 30, 10}, false},    {kColGpu, {20, 30, 10, 40}, false},
      {kColGpu, {40, 10, 20, 30}, true},      {kColType, {30, 20, 40, 10}, false},
      {kColCommand, {10, 40, 20, 30}, false}, {kColMem, {30, 10, 20, 40}, true},
      {kColMem, {20, 10, 30, 40}, false},
  };
  for (const auto& c : clicks) {
    SCOPED_TRACE(kColumnCaptions[c.column]);
    view.sort_by(c.column);
    EXPECT_EQ(pids(view), c.pids);
    EXPECT_EQ(view.sort_column(), c.column);
    EXPECT_EQ(view.sort_descending(), c.descending);
    EXPECT_EQ(view.selected_pid(), 10);
    EXPECT_EQ(view.selected_command(), "alpha --flag");
  }
  view.show(four(), 10);  // the order lasts through a new snapshot
  EXPECT_EQ(pids(view), (std::vector<int>{20, 10, 30, 40}));
}

TEST(TableView, SelectionFollowsItsProcessElseKeepsItsPlace) {
  Snapshot many;
  for (int i = 0; i < 60; ++i)
    many.rows.push_back(process(1000 + i, "p", 6000 - i, "u", -1, ProcessKind::compute));
  TableView view;
  EXPECT_EQ(view.selected_pid(), -1) << "no rows yet";
  EXPECT_EQ(view.selected_command(), "");
  view.show(many, 100);
  view.select(40);
  Snapshot next = many;
  next.rows.erase(next.rows.begin(), next.rows.begin() + 3);
  view.show(next, 100);
  EXPECT_EQ(view.selected_pid(), 1040);
  EXPECT_EQ(view.selected(), 37);
  next.rows.erase(next.rows.begin() + 37);  // the process is gone: the place stays
  view.show(next, 100);
  EXPECT_EQ(view.selected(), 37);
  next.rows.resize(5);  // fewer rows than the place
  view.show(next, 100);
  EXPECT_EQ(view.selected(), 4);
  next.rows.clear();
  view.show(next, 100);
  EXPECT_EQ(view.selected(), 0);
  EXPECT_EQ(view.selected_pid(), -1);
  view.select(-5);
  EXPECT_EQ(view.selected(), 0);
  view.set_scroll(-3);
  EXPECT_EQ(view.scroll(), 0);
}

TEST(TableView, SummarySaysWhatTheRowsAreAndWhatTheSnapshotFound) {
  Snapshot live = four();
  Snapshot probe;
  probe.probe_ran = true;
  Snapshot hidden = four();
  hidden.unreadable_processes = 12;
  struct {
    const char* what;
    Snapshot snapshot;
    long top;
    size_t shown;
    const char* summary;
  } cases[] = {
      {"all rows", live, 10, 4, "live: 4 GPU processes; total 6244 MiB (6.10 GiB)"},
      {"the top two", live, 2, 2,
       "live: showing top 2 of 4 GPU processes; total 6144 MiB (6.00 GiB)"},
      {"no rows", Snapshot{}, 10, 0, "(no GPU processes)"},
      {"no GPU found", probe, 10, 0, "(no GPU -- use Show example data for a synthetic trace)"},
      {"unreadable processes", hidden, 1, 1,
       "live: showing top 1 of 4 GPU processes; total 4096 MiB (4.00 GiB); 12 processes not "
       "readable (root sees them all)"},
      {"the example", example_snapshot(3), 3, 3,
       "mock: showing top 3 of 5 GPU processes; total 11264 MiB (11.00 GiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableView view;
    view.show(c.snapshot, c.top);
    EXPECT_EQ(view.size(), c.shown);
    EXPECT_EQ(view.summary(), c.summary);
  }
  const Snapshot example = example_snapshot(3);
  EXPECT_EQ(example.status, "vramtally (mock data, top 3 by GPU memory)");
  EXPECT_EQ(example.origin, SnapshotOrigin::example);
}

}  // namespace

namespace {

// The COMMAND cell of the window: the name first, then the rest of the command line, whatever
// form the program's own word takes.
TEST(TableViewCommandCell, NameFirstThenTheRestOfTheLine) {
  struct Case {
    const char* comm;
    const char* line;
    const char* cell;
  } cases[] = {
      {"llama-server", "/opt/llama/llama-server --n-gpu-layers 99",
       "llama-server --n-gpu-layers 99"},
      {"python3", "python3 train.py", "python3 train.py"},
      {"tokenizer-worke", "/usr/bin/tokenizer-worker -j 4", "tokenizer-worker -j 4"},  // cut to 15
      {"gpu-trainer.exe", "\"C:\\Program Files\\gpu-trainer.exe\" --fast",
       "gpu-trainer.exe --fast"},
      {"renderer.exe", "C:\\apps\\renderer.exe", "renderer.exe"},
      {"Xorg", "/usr/lib/xorg/Xorg", "Xorg"},
      {"chrome", "/proc/self/exe --type=gpu-process", "chrome  /proc/self/exe --type=gpu-process"},
      {"kworker", "?", "kworker"},
      {"kworker", "", "kworker"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    VramUser u{};
    u.pid = 1;
    std::snprintf(u.comm, sizeof u.comm, "%s", c.comm);
    u.command = c.line;
    s.rows = {u};
    TableView view;
    view.show(s, 10);
    EXPECT_EQ(view.command_cell(0), c.cell) << c.line;
  }
}

}  // namespace
