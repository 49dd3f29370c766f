// Ending a process on Windows: a handle opened with PROCESS_TERMINATE holds it, and its creation
// time is compared with the snapshot's before anything is done to it.
#include <quorvel/windows.h>

#include <quorvel/os.h>

#include "actions/end_process.h"

namespace {

constexpr UINT kEndedByUser = 1;  // the exit code a process ended from here gets

HANDLE as_handle(long value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

std::string who(const EndTarget& t) { return t.name + " (pid " + std::to_string(t.pid) + ")"; }

uint64_t creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

struct CloseRequest {
  DWORD pid;
  int windows;
};

BOOL CALLBACK ask_to_close(HWND window, LPARAM data) {
  auto* request = reinterpret_cast<CloseRequest*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == request->pid && IsWindowVisible(window)) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    ++request->windows;
  }
  return TRUE;
}

}  // namespace

bool may_offer_end(const VramUser& row, SnapshotOrigin origin) {
  // pid 4 is the System process; 0 the idle one.
  return origin == SnapshotOrigin::live && row.pid > 4 && row.start_time != 0 &&
         !row.other_namespace && row.pid != qv_os::process_id();
}

ProcessEnder::~ProcessEnder() { release(); }

void ProcessEnder::release() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  handle_ = -1;
}

bool ProcessEnder::holding() const { return handle_ != -1; }

bool ProcessEnder::end(const EndTarget& target, std::string& message) {
  release();
  target_ = target;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                               FALSE, DWORD(target.pid));
  if (!process) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
      message = target.name + " belongs to " + target.user + ": run as an administrator or as " +
                target.user;
    else
      message = who(target) + " has already ended";
    return false;
  }
  if (creation_time(process) != target.start_time) {
    CloseHandle(process);
    message = "pid " + std::to_string(target.pid) + " is no longer " + target.name +
              " (another process has it now): nothing was sent";
    return false;
  }
  handle_ = long(reinterpret_cast<intptr_t>(process));
  // Windows has no polite signal: a process with windows is asked to close them, one without is
  // ended.
  CloseRequest request{DWORD(target.pid), 0};
  EnumWindows(ask_to_close, reinterpret_cast<LPARAM>(&request));
  if (request.windows > 0) return true;
  if (!TerminateProcess(process, kEndedByUser)) {
    message = "cannot end " + who(target) + " (error " + std::to_string(GetLastError()) + ")";
    release();
    return false;
  }
  return true;
}

bool ProcessEnder::force(std::string& message) {
  if (handle_ == -1) {
    message = "no process is being ended";
    return false;
  }
  if (!TerminateProcess(as_handle(handle_), kEndedByUser) && !ended()) {
    message =
        "cannot force " + who(target_) + " to end (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

bool ProcessEnder::ended() const {
  return handle_ == -1 || WaitForSingleObject(as_handle(handle_), 0) == WAIT_OBJECT_0;
}
