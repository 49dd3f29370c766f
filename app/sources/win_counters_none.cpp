// Systems other than Windows have no GPU counters of the system's own.
#include "sources/win_counters.h"

std::vector<CounterUse> read_gpu_counters() { return {}; }

std::vector<EngineUse> read_gpu_engine_counters() { return {}; }
