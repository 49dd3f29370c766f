// Windows, in this release: no fleet source (the options refuse --prometheus with kFleetSupported).
#include "sources/prometheus.h"

const bool kFleetSupported = false;

FleetResult collect_fleet(const PrometheusOptions&, const FleetQuery&) {
  FleetResult result;
  result.snapshot.origin = SnapshotOrigin::fleet;
  result.snapshot.status = "vramtally: the fleet view (--prometheus) is Linux-only in this release";
  result.exit_status = 2;
  return result;
}

bool fleet_row_memory(const PrometheusOptions&, const FleetQuery&, const VramUser&,
                      const std::vector<GpuDevice>&, double, int,
                      std::vector<std::pair<double, double>>&, std::string& error) {
  error = "the fleet view (--prometheus) is Linux-only in this release";
  return false;
}
