// Ending a process on Linux: a pidfd holds it, so the signal reaches the process whose start
// time was checked even if it ends and its pid is reused in between.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <quorvel/os.h>

#include "actions/end_process.h"
#include "sources/process_info.h"

namespace {

int pidfd_open(int32_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(long pidfd, int signal) {
  return int(syscall(SYS_pidfd_send_signal, int(pidfd), signal, nullptr, 0));
}

std::string who(const EndTarget& t) { return t.name + " (pid " + std::to_string(t.pid) + ")"; }

}  // namespace

bool may_offer_end(const VramUser& row, SnapshotOrigin origin) {
  if (origin != SnapshotOrigin::live || row.pid <= 1 || row.start_time == 0) return false;
  if (row.other_namespace) return false;  // that pid is some other process here
  if (row.pid == qv_os::process_id()) return false;
  ProcessUsage usage;
  return !read_process_usage(row.pid, "/proc", usage) || !usage.kernel_thread;
}

ProcessEnder::~ProcessEnder() { release(); }

void ProcessEnder::release() {
  if (handle_ >= 0) close(int(handle_));
  handle_ = -1;
}

bool ProcessEnder::holding() const { return handle_ >= 0; }

bool ProcessEnder::end(const EndTarget& target, std::string& message) {
  release();
  target_ = target;
  const int pidfd = pidfd_open(target.pid);
  if (pidfd < 0) {
    message = errno == ESRCH ? who(target) + " has already ended"
                             : "cannot reach " + who(target) + ": " + std::strerror(errno);
    return false;
  }
  // Read after the pidfd was opened: when the start time is still the snapshot's, the pidfd holds
  // that very process.
  ProcessUsage usage;
  if (!read_process_usage(target.pid, "/proc", usage) || usage.start_time != target.start_time) {
    close(pidfd);
    message = "pid " + std::to_string(target.pid) + " is no longer " + target.name +
              " (another process has it now): nothing was sent";
    return false;
  }
  if (usage.kernel_thread || target.pid <= 1 || target.pid == qv_os::process_id()) {
    close(pidfd);
    message = who(target) + " cannot be ended from here";
    return false;
  }
  // Signal 0 asks only whether this user may signal it.
  if (pidfd_signal(pidfd, 0) != 0 || pidfd_signal(pidfd, SIGTERM) != 0) {
    const int error = errno;
    close(pidfd);
    if (error == EPERM)
      message = target.name + " belongs to " + target.user + ": run as root or as " + target.user;
    else if (error == ESRCH)
      message = who(target) + " has already ended";
    else
      message = "cannot signal " + who(target) + ": " + std::strerror(error);
    return false;
  }
  handle_ = pidfd;
  return true;
}

bool ProcessEnder::force(std::string& message) {
  if (handle_ < 0) {
    message = "no process is being ended";
    return false;
  }
  if (pidfd_signal(handle_, SIGKILL) != 0 && errno != ESRCH) {
    message = "cannot force " + who(target_) + " to end: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ProcessEnder::ended() const {
  if (handle_ < 0) return true;
  pollfd p{int(handle_), POLLIN, 0};  // a pidfd is readable once its process has exited
  return poll(&p, 1, 0) > 0;
}
