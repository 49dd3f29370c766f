// Ending a process the user picked in a snapshot, and only that one: the pid is held (a pidfd,
// or a process handle on Windows) and its start time compared with the snapshot's before
// anything is sent, so a process that took the pid since is never hit.
#pragma once

#include <cstdint>
#include <string>

#include "model.h"

// A process as the snapshot showed it.
struct EndTarget {
  int32_t pid = 0;
  uint64_t start_time = 0;
  std::string name;  // "python3"
  std::string user;  // "alice"
};

EndTarget end_target(const VramUser& row);

// Whether the row may be offered for ending at all: never pid 1, this program, a kernel thread,
// a process whose start time is unknown, a pid of another pid namespace, or a row of the
// example data.
bool may_offer_end(const VramUser& row, SnapshotOrigin origin);

// Why a row that is shown cannot be ended from here: a fleet's row runs on another machine. Empty
// for a row of this one.
std::string end_refusal(const VramUser& row, SnapshotOrigin origin);

// "End python3 (pid 48213, alice, 31.0 GiB on GPU 0)?"
std::string end_question(const VramUser& row, const std::vector<GpuDevice>& devices);

class ProcessEnder {
 public:
  ProcessEnder() = default;
  ~ProcessEnder();
  ProcessEnder(const ProcessEnder&) = delete;
  ProcessEnder& operator=(const ProcessEnder&) = delete;

  // Holds the process, checks that it is still the snapshot's and that this user may signal
  // it, and asks it to end (SIGTERM; on Windows its windows are asked to close, and a process
  // without windows is ended). False with the sentence to show, having sent nothing.
  bool end(const EndTarget& target, std::string& message);
  // Ends the held process at once (SIGKILL, TerminateProcess). False with a sentence.
  bool force(std::string& message);
  // Whether the held process has ended.
  bool ended() const;
  bool holding() const;
  const EndTarget& target() const { return target_; }
  void release();

 private:
  EndTarget target_;
  long handle_ = -1;  // the pidfd, or the process's HANDLE on Windows
};
