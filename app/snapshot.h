// Taking a snapshot: the sources in their order, combined into one Snapshot value. Nothing here
// shows or prints anything.
#pragma once

#include <string>

#include "model.h"

// Which of the two probe messages applies to the drm class directory `drm_dir`.
const char* probe_amd(const std::string& drm_dir);

// Takes a snapshot of the machine under `paths`: devices, rows sorted with cmp_mem, status. The
// sources, in order: NVML (the run's session), else the NVIDIA tool's query; then the DRM
// clients of every other GPU. Names, owners, command lines and workloads are read for the first
// `top` rows, the ones every view shows (or the first `named`, when a view groups or filters
// more than it shows); the rest keep "?".
// With `activity` (the driver's, kept from one snapshot to the next), the figures that take two
// snapshots are filled from the last one's: GPU% of DRM clients, CPU%, energy's power.
// `facts` says what the views show of each named row (kFactsAll, or some of the RowFact bits):
// what none of them shows is not read.
enum RowFact : unsigned {
  kFactName = 1,
  kFactOwner = 2,
  kFactCommand = 4,
  kFactWorkload = 8,
  kFactHost = 16,  // start time, resident memory, CPU time
  kFactsAll = 31,
};
class ActivityTracker;
Snapshot collect_snapshot(long top, const SnapshotPaths& paths, long named = -1,
                          ActivityTracker* activity = nullptr, unsigned facts = kFactsAll);
// Names rows [begin, end) of a single snapshot taken with fewer named, as collect_snapshot names
// its first rows (`facts` of each, read on several threads): a driver that prints tens of
// thousands of rows names them a batch at a time as they are written, and forgets each batch's
// texts after it, so that they are never all held at once.
void name_rows(std::vector<VramUser>& rows, size_t begin, size_t end, unsigned facts,
               const SnapshotPaths& paths);
class NvmlSession;
// The same with a given NVML session; null for none (the tool's query stands in).
Snapshot collect_snapshot_with(NvmlSession* nvml, long top, const SnapshotPaths& paths,
                               long named = -1, ActivityTracker* activity = nullptr,
                               unsigned facts = kFactsAll);

// What a view asks of one snapshot: its first `top` rows, grouped and filtered as it shows them.
struct ViewRequest {
  long top = 10;
  long named = -1;  // as collect_snapshot's
  GroupKey group = GroupKey::none;
  std::string filter;
  ActivityTracker* activity = nullptr;
  unsigned facts = kFactsAll;
};
// One snapshot for a view: of the fleet's server where `fleet` names one (which groups and
// filters the rows itself, and sends only the first), else of this machine. `exit_status`, where
// given, gets --once's: 0, 1 when nothing answered, 2 when the server's URL cannot be asked.
struct PrometheusOptions;
Snapshot take_view_snapshot(const PrometheusOptions& fleet, const SnapshotPaths& paths,
                            const ViewRequest& request, int* exit_status = nullptr);
