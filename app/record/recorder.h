// Recording every snapshot a driver takes into a SQLite file (--record), and dropping those older
// than --record-keep as it goes. A row that is the same as in the snapshot before (same process,
// figures and texts) adds nothing to the file: each row is stored as a stretch of snapshots.
#pragma once

#include <memory>
#include <string>

#include "history.h"
#include "model.h"

class Recorder {
 public:
  static constexpr double kDefaultKeepSeconds = 7 * 86400.0;

  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens (or makes) the file and takes the recorder's lock on it; false with a sentence.
  bool open(const std::string& path, double keep_seconds, std::string& error);
  bool is_open() const;

  // Appends the snapshot taken at `time` (seconds since the epoch): its devices and its first
  // kTimedRows rows, each with its peak from `history` (which has recorded it) or, without one,
  // the most it held in this recording's unbroken stretch. False with a sentence when it could
  // not be written (a full disk): nothing of it is then in the file, and the next append tries
  // again from the same state.
  bool append(const Snapshot& snapshot, double time, const History* history, std::string& error);

  // What a driver calls after each snapshot: appends, and returns what to say where the driver
  // says its problems: "error: ..." the first time an append fails, a line when appends work
  // again, else nothing (also without an open file).
  std::string record(const Snapshot& snapshot, double time, const History* history);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
