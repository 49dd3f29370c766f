// Five made-up processes on two made-up GPUs, so the window can be seen working without a GPU.
#pragma once

#include "history.h"
#include "model.h"

// The example as a snapshot of origin `example`, its status naming the Top it is shown with.
Snapshot example_snapshot(long top);

// A made-up quarter of an hour of the example ending at `now` (seconds since the epoch), one sample
// every 10 s: llama-server grows to its 8 GiB, blender peaks at 3.5 GiB and frees all but 1 GiB,
// python3 and Xorg hold steady, chrome wavers about 2 GiB. Its last sample is example_snapshot.
History example_history(long top, double now);
