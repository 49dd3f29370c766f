// The questions asked of a recording on the command line: the table as it was at a moment
// (--once --replay FILE --at TIME), and each process's or group's peak between two moments
// (--between A B), as text or JSON on standard output.
#pragma once

#include <string>
#include <vector>

#include "app_options.h"
#include "record/recording.h"

// Runs the question and returns the exit status: 0 answered, 1 when the recording holds no
// snapshot there or standard output could not be written, 2 when the file is not a recording
// this program reads (left as it was).
int run_replay_once(const AppOptions& app);

// The text of --between's answer: a line naming the span, then one line per entry (the first
// `top`): PROCS or PID, PEAK, when (local time) and the group's key or the command.
std::string peaks_text(const std::vector<SpanPeak>& peaks, double from, double to, GroupKey group,
                       long top);
// The same as one JSON document, without a line end.
std::string peaks_json(const std::vector<SpanPeak>& peaks, double from, double to, GroupKey group,
                       const std::string& filter, long top);
