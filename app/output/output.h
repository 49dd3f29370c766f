// What leaves the process after every snapshot, besides the window: the text table or JSON on
// standard output, and the Prometheus metrics file.
#pragma once

#include <string>

#include "snapshot.h"

// Checks the outputs the options ask for before anything else runs: a --metrics file that can
// never be written is refused at start. False with a sentence in `error`.
bool start_outputs(std::string& error);

// emit_snapshot with its failures told: false with a sentence when standard output or the
// metrics file could not be written (the rest is still done).
bool emit_outputs(const Snapshot& snapshot, long top, std::string& error);
