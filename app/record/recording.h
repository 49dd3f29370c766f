// Reading a recording back: its snapshots' times, any one of them as the Snapshot that was
// recorded, each process's or group's peak between two moments, and the whole span as a
// History for the graphs. It only reads, so it runs beside a recorder that is writing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history.h"
#include "model.h"

// One recorded snapshot: its number in the file and when it was taken.
struct RecordedMoment {
  int64_t id = 0;
  double time = 0;  // seconds since the epoch
};

// The most one process (or group) held at any moment of a span, and the first moment it did.
struct SpanPeak {
  std::string key;  // the group's key, or the process's pid, start time and GPU
  VramUser row;     // the process (grouped: the first that took part), its memory at the peak
  size_t processes = 1;
  uint64_t peak_bytes = 0;
  double at = 0;  // when the peak was first reached
};

class Recording {
 public:
  Recording();
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Opens the file read only; false with a sentence (not a recording, a newer schema, missing).
  bool open(const std::string& path, std::string& error);
  const std::string& path() const;

  // The snapshot taken at `time` or last before it; false when none was (before the first).
  bool moment_at(double time, RecordedMoment& moment, std::string& error);
  // The first and the last snapshot; false when the file holds none.
  bool bounds(RecordedMoment& first, RecordedMoment& last, std::string& error);
  // Every snapshot, oldest first.
  bool moments(std::vector<RecordedMoment>& out, std::string& error);
  // The snapshots after `after` (a recorder still writing adds them), oldest first.
  bool moments_after(int64_t after, std::vector<RecordedMoment>& out, std::string& error);

  // The snapshot as it was recorded, its rows sorted with cmp_mem, each with the peak it had;
  // its origin is `replay`.
  bool load(const RecordedMoment& moment, Snapshot& out, std::string& error);

  // For each process (or with a key, each group of the processes that match `filter`), the most
  // it held at any snapshot from `from` to `to`, the largest first (ties by earlier moment).
  bool peaks_between(double from, double to, GroupKey group, const std::string& filter,
                     std::vector<SpanPeak>& out, std::string& error);

  // A history of `moments` taken evenly from the whole list (at most `samples` of them), for
  // graphs that show the whole span.
  bool span_history(const std::vector<RecordedMoment>& moments, size_t samples, History& out,
                    std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
