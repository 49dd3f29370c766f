// Five made-up processes on two made-up GPUs, so the window can be seen working without a GPU.
#pragma once

#include "model.h"

// The example as a snapshot of origin `example`, its status naming the Top it is shown with.
Snapshot example_snapshot(long top);
