#include "sources/drm.h"

DrmScan scan_drm(const SnapshotPaths&, std::vector<GpuDevice>&, std::vector<VramUser>&, bool,
                 DrmWatch*, double) {
  return DrmScan();  // Windows has no DRM: its GPUs come from the performance counters
}
