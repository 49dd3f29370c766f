// A replay as a source of snapshots for the window and the terminal: the recording's moments, the
// one shown (the cursor), moved a snapshot, a minute or to a time at once, and the whole span
// as a history for the graphs. The views read it; it never draws.
#pragma once

#include <string>
#include <vector>

#include "history.h"
#include "model.h"
#include "record/recording.h"

class ReplayCursor {
 public:
  // Opens the recording at its last snapshot, or at the one taken at `at` or last before it
  // (the first, when `at` is before it). False with a sentence.
  bool open(const std::string& path, const double* at, std::string& error);

  // Moves the cursor; each stays within the recording.
  void step(long snapshots);
  // To the last snapshot at or before the cursor's time plus `seconds` (at least one snapshot on
  // when there is one to go to).
  void step_seconds(double seconds);
  void first() { index_ = 0; }
  void last() { index_ = moments_.empty() ? 0 : moments_.size() - 1; }
  void jump(double time);

  // Reads the snapshots a recorder added since; a cursor on the last moves on to the newest.
  bool follow(std::string& error);
  // The snapshot under the cursor, its status line saying the time shown and the span.
  bool load(Snapshot& out, std::string& error);

  const History& history() const { return history_; }
  double time() const { return moments_.empty() ? 0 : moments_[index_].time; }
  size_t index() const { return index_; }
  size_t size() const { return moments_.size(); }
  // "replay 2027-01-05 03:12:04 (41 of 1800) of 02:00:00 .. 04:00:00 (2h 0m)"
  std::string status() const;

 private:
  bool rebuild_history(std::string& error);

  Recording recording_;
  std::vector<RecordedMoment> moments_;
  size_t index_ = 0;
  History history_{History::kDefaultSamples};
  size_t history_moments_ = 0;  // how many moments the history was made from
};
