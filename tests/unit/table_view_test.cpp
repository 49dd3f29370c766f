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
  u.texts.edit().comm = comm;
  set_memory(u, mib ? std::optional<uint64_t>(*mib << 20) : std::nullopt);
  u.texts.edit().user = user;
  u.gpu = gpu;
  u.kind = kind;
  u.texts.edit().command = std::string(comm) + " --flag";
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
      {"30", "bob", "0", "C", "4.00 GiB", "-", "-", "-", "?", "?", "-", "", "zeta"},
      {"10", "carol", "1", "amdgpu", "2.00 GiB", "-", "-", "-", "?", "?", "-", "", "alpha"},
      {"20", "alice", "0", "C+G", "100 MiB", "-", "-", "-", "?", "?", "-", "", "mid?"},
      {"40", "?", "-", "G", "N/A", "-", "-", "-", "?", "?", "-", "", "gone"}};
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

// The peak is the most the history saw, also after the figure fell; a reused pid has its own.
TEST(TableView, PeakColumnComesFromTheHistoryAndSortsLargestFirst) {
  History history(10);
  Snapshot before = four(), now = four();
  before.rows[2] = process(20, "mid", 9000, "alice", 0, ProcessKind::both);  // 20 fell since
  before.rows[1] = process(10, "alpha", 5000, "carol", 1, ProcessKind::drm);
  before.rows[1].start_time = 77;  // pid 10 was another process then
  history.record(before, 1);
  history.record(now, 2);
  TableView view;
  view.show(now, 10, &history);
  view.sort_by(kColPeak);
  EXPECT_TRUE(view.sort_descending());
  EXPECT_EQ(pids(view), (std::vector<int>{20, 30, 10, 40}));
  EXPECT_EQ(view.cell(0, kColPeak), "8.79 GiB");
  EXPECT_EQ(view.cell(0, kColMem), "100 MiB");
  EXPECT_EQ(view.cell(2, kColPeak), "2.00 GiB") << "its own peak, not the old process's";
  EXPECT_EQ(view.cell(3, kColPeak), "-") << "never a figure";
  view.sort_by(kColPeak);
  EXPECT_EQ(pids(view), (std::vector<int>{40, 10, 30, 20}));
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
  // pid 30 on both GPUs: five rows of four processes.
  Snapshot two_gpus = four();
  two_gpus.rows.insert(two_gpus.rows.begin() + 2,
                       process(30, "zeta", 1024, "bob", 1, ProcessKind::compute));
  struct {
    const char* what;
    Snapshot snapshot;
    long top;
    size_t shown;
    const char* summary;
    std::string filter = "";
    GroupKey group = GroupKey::none;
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
      {"a process on two GPUs", two_gpus, 10, 5,
       "live: 4 GPU processes in 5 rows; total 7268 MiB (7.10 GiB)"},
      {"the top rows of it", two_gpus, 3, 3,
       "live: showing top 3 of 5 rows (4 GPU processes); total 7168 MiB (7.00 GiB)"},
      {"filtered", two_gpus, 10, 2,
       "live: 1 of 4 GPU processes match \"zeta\"; total 5120 MiB (5.00 GiB)", "zeta"},
      {"grouped", two_gpus, 10, 4,
       "live: 4 groups by user (4 GPU processes in 5 rows); total 7268 MiB (7.10 GiB)", "",
       GroupKey::user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableView view;
    view.set_filter(c.filter);
    view.set_group(c.group);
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

Workload in_pod(const char* pod_namespace, const char* pod, const char* container) {
  Workload w;
  w.container_runtime = "containerd";
  w.container = container;
  w.pod = pod;
  w.pod_namespace = pod_namespace;
  return w;
}

Workload of_unit(const char* unit) {
  Workload w;
  w.unit = unit;
  return w;
}

Workload of_container(const char* name) {
  Workload w;
  w.container = name;
  return w;
}

// A node: a pod with three processes in two containers, a pod of the same name in another
// namespace, a Docker container, a service and a login shell.
Snapshot node() {
  Snapshot s;
  GpuDevice nv;
  nv.index = 0, nv.driver = "nvidia";
  s.devices = {nv, nv};
  s.devices[1].index = 1;
  s.rows = {process(1, "python3", 8192, "alice", 0, ProcessKind::compute),
            process(2, "tritonserver", 4096, "alice", 1, ProcessKind::compute),
            process(3, "ollama", 3072, "ollama", 0, ProcessKind::compute),
            process(4, "python3", 2048, "bob", 0, ProcessKind::compute),
            process(5, "node", 1024, "bob", 0, ProcessKind::graphics),
            process(6, "python3", 512, "alice", 0, ProcessKind::compute),
            process(7, "bash", std::nullopt, "carol", 0, ProcessKind::compute)};
  s.rows[0].texts.edit().workload = in_pod("ml", "trainer", "trainer");
  s.rows[1].texts.edit().workload = in_pod("ml", "trainer", "server");
  s.rows[2].texts.edit().workload = of_unit("ollama.service");
  s.rows[3].texts.edit().workload = in_pod("dev", "trainer", "trainer");
  s.rows[4].texts.edit().workload = of_container("web");
  s.rows[5].texts.edit().workload = in_pod("ml", "trainer", "trainer");
  s.rows[6].texts.edit().workload = of_unit("session-2.scope");
  return s;
}

std::vector<std::vector<std::string>> cells_of(const TableView& view,
                                               std::initializer_list<TableColumn> columns) {
  std::vector<std::vector<std::string>> out;
  for (size_t r = 0; r < view.size(); ++r) {
    out.emplace_back();
    for (TableColumn c : columns) out.back().push_back(view.cell(r, c));
  }
  return out;
}

using Cells = std::vector<std::vector<std::string>>;

// Ending is offered for one process's row only: a group row holds several processes and their
// total, so it is never the row to end, even when its group has one process.
TEST(TableViewGroups, AGroupRowIsNeverTheRowToEnd) {
  TableView view;
  view.show(node(), 10);
  view.select(1);
  ASSERT_NE(view.endable_row(), nullptr);
  EXPECT_EQ(view.endable_row()->pid, view.selected_pid());
  for (GroupKey key : {GroupKey::user, GroupKey::container, GroupKey::command}) {
    SCOPED_TRACE(group_key_name(key));
    view.set_group(key);
    for (int row = 0; row < int(view.size()); ++row) {
      view.select(row);
      EXPECT_NE(view.selected_row(), nullptr);
      EXPECT_EQ(view.endable_row(), nullptr) << view.processes(size_t(row)) << " processes";
    }
  }
  view.set_group(GroupKey::none);
  EXPECT_NE(view.endable_row(), nullptr);
  EXPECT_EQ(TableView().endable_row(), nullptr) << "no rows";
}

TEST(TableViewGroups, OneRowPerGroupWithItsSumAndCount) {
  TableView view;
  view.show(node(), 10);
  EXPECT_EQ(view.cell(0, kColContainer), "trainer/trainer");
  EXPECT_EQ(view.cell(2, kColContainer), "ollama.service");
  EXPECT_EQ(view.cell(6, kColContainer), "") << "a login session's shell";
  EXPECT_FALSE(view.needs_every_row());

  view.set_group(GroupKey::container);
  EXPECT_TRUE(view.needs_every_row());
  EXPECT_STREQ(view.caption(kColPid), "PROCS");
  const std::initializer_list<TableColumn> columns = {kColPid, kColUser,      kColGpu,
                                                      kColMem, kColContainer, kColCommand};
  EXPECT_EQ(cells_of(view, columns),
            (Cells{{"3", "alice", "*", "12.50 GiB", "trainer", "python3, tritonserver"},
                   {"1", "ollama", "0", "3.00 GiB", "ollama.service", "ollama"},
                   {"1", "bob", "0", "2.00 GiB", "trainer", "python3"},  // the other namespace's
                   {"1", "bob", "0", "1.00 GiB", "web", "node"},
                   {"1", "carol", "0", "N/A", "-", "bash"}}));
  EXPECT_EQ(view.summary(),
            "live: 5 groups by container (7 GPU processes); total 18944 MiB (18.50 GiB)");
  EXPECT_EQ(view.selected_command(), "3 processes: 1 2 6");

  view.set_group(GroupKey::user);
  EXPECT_EQ(cells_of(view, {kColPid, kColUser, kColMem, kColContainer}),
            (Cells{{"3", "alice", "12.50 GiB", "*"},  // two containers of one pod
                   {"2", "bob", "3.00 GiB", "*"},     // equal memory: by name
                   {"1", "ollama", "3.00 GiB", "ollama.service"},
                   {"1", "carol", "N/A", ""}}));

  // Top counts groups, the largest ones; sorting orders the groups, the selection stays on its
  // group.
  view.set_group(GroupKey::command);
  view.show(node(), 2);
  EXPECT_EQ(cells_of(view, {kColPid, kColMem, kColCommand}),
            (Cells{{"3", "10.50 GiB", "python3"}, {"1", "4.00 GiB", "tritonserver"}}));
  EXPECT_EQ(view.summary(),
            "live: showing top 2 of 5 groups by command (7 GPU processes); total 14848 MiB "
            "(14.50 GiB)");
  view.select(1);
  view.sort_by(kColPid);
  EXPECT_EQ(cells_of(view, {kColPid, kColCommand}),
            (Cells{{"1", "tritonserver"}, {"3", "python3"}}));
  EXPECT_EQ(view.selected(), 0);
  view.sort_by(kColCommand);
  EXPECT_EQ(view.cell(0, kColCommand), "python3");
  EXPECT_EQ(view.selected(), 1);

  view.set_group(next_group_key(GroupKey::command));
  EXPECT_EQ(view.group(), GroupKey::none);
  EXPECT_STREQ(view.caption(kColPid), "PID");
  EXPECT_EQ(view.size(), 2u);
  EXPECT_EQ(view.selected_pid(), 2);
}

// A group of several owners says how many; its peak is the most its members held together in
// one sample (3.75 GiB), not the sum of their own peaks (4.25 GiB) nor one member's.
TEST(TableViewGroups, AGroupCountsItsUsersAndPeaksAsASum) {
  auto member = [](int pid, const char* user, uint64_t mib) {
    VramUser u{};
    u.pid = pid;
    u.start_time = 10;
    u.gpu = 0;
    u.texts.edit().comm = "python3";
    u.texts.edit().user = user;
    set_memory(u, mib << 20);
    return u;
  };
  History history;
  const uint64_t a[] = {1024, 3072, 1024}, b[] = {1024, 512, 1024};
  Snapshot s;
  for (int i = 0; i < 3; ++i) {
    s.rows = {member(1, "alice", a[i]), member(2, "bob", b[i]), member(3, "bob", 256)};
    history.record(s, 100 + i);
  }
  TableView view;
  view.set_group(GroupKey::command);
  view.show(s, 10, &history);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view.cell(0, kColUser), "2 users");
  EXPECT_EQ(view.cell(0, kColPid), "3");
  EXPECT_EQ(view.cell(0, kColMem), "2.25 GiB");
  EXPECT_EQ(view.cell(0, kColPeak), "3.75 GiB");
  view.set_group(GroupKey::user);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view.cell(0, kColPeak), "1.25 GiB");  // bob's two together, the most now
  EXPECT_EQ(view.cell(1, kColPeak), "3.00 GiB");  // alice alone
}

TEST(TableViewFilter, NameCommandUserOrContainerInAnyCase) {
  struct {
    const char* filter;
    std::vector<int> pids;
    std::string summary;
  } cases[] = {
      {"PYTHON",
       {1, 4, 6},
       "live: 3 of 7 GPU processes match \"PYTHON\"; total 10752 MiB (10.50 GiB)"},
      {"--flag",
       {1, 2, 3, 4, 5, 6, 7},
       "live: 7 of 7 GPU processes match \"--flag\"; total 18944 MiB (18.50 GiB)"},
      {"bob", {4, 5}, "live: 2 of 7 GPU processes match \"bob\"; total 3072 MiB (3.00 GiB)"},
      {"trainer/server",
       {2},
       "live: 1 of 7 GPU processes match \"trainer/server\"; total 4096 MiB (4.00 GiB)"},
      {"ollama.service",
       {3},
       "live: 1 of 7 GPU processes match \"ollama.service\"; total 3072 MiB (3.00 GiB)"},
      {"session", {7}, "live: 1 of 7 GPU processes match \"session\"; total 0 MiB (0.00 GiB)"},
      {"DEV", {4}, "live: 1 of 7 GPU processes match \"DEV\"; total 2048 MiB (2.00 GiB)"},
      {"nothing\x1b", {}, "live: 0 of 7 GPU processes match \"nothing?\"; total 0 MiB (0.00 GiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    TableView view;
    view.set_filter(c.filter);
    view.show(node(), 10);
    EXPECT_EQ(pids(view), c.pids);
    EXPECT_EQ(view.summary(), c.summary);
  }

  // Top applies to what matches; a group gathers only what matches.
  TableView view;
  view.show(node(), 2);
  view.set_filter("python");
  EXPECT_EQ(pids(view), (std::vector<int>{1, 4}));
  EXPECT_EQ(
      view.summary(),
      "live: showing top 2; 3 of 7 GPU processes match \"python\"; total 10240 MiB (10.00 GiB)");
  view.set_group(GroupKey::user);
  EXPECT_EQ(cells_of(view, {kColPid, kColUser, kColMem}),
            (Cells{{"2", "alice", "8.50 GiB"}, {"1", "bob", "2.00 GiB"}}));
  EXPECT_EQ(view.summary(),
            "live: 2 groups by user (3 of 7 GPU processes match \"python\"); total 10752 MiB "
            "(10.50 GiB)");
  view.set_filter("");
  view.set_group(GroupKey::none);
  EXPECT_EQ(view.summary(), "live: showing top 2 of 7 GPU processes; total 12288 MiB (12.00 GiB)");
}

TEST(TableViewGroups, KeyWords) {
  for (GroupKey key : {GroupKey::none, GroupKey::user, GroupKey::container, GroupKey::command}) {
    GroupKey parsed = GroupKey::none;
    ASSERT_TRUE(parse_group_key(group_key_name(key), parsed));
    EXPECT_EQ(parsed, key);
  }
  GroupKey parsed = GroupKey::user;
  EXPECT_FALSE(parse_group_key("pod", parsed));
  EXPECT_FALSE(parse_group_key("", parsed));
  EXPECT_EQ(parsed, GroupKey::user);
}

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
    u.texts.edit().comm = c.comm;
    u.texts.edit().command = c.line;
    s.rows = {u};
    TableView view;
    view.show(s, 10);
    EXPECT_EQ(view.command_cell(0), c.cell) << c.line;
  }
}

}  // namespace
