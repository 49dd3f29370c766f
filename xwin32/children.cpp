// The backend's registry of child processes by id, under the backend's one lock.
#include "internal.h"

namespace {
// Owns its handles for the life of the process; the display's end leaves it alone.
std::map<int, HANDLE>& children() {
  static std::map<int, HANDLE>* table = new std::map<int, HANDLE>;
  return *table;
}
}  // namespace

void qv_win32_register_child(int pid, void* process) {
  Lock lock(xwin32::g_mu);
  children()[pid] = static_cast<HANDLE>(process);  // a replaced handle stays its owner's
}

int qv_win32_child_exited(int pid, int* status) {
  Lock lock(xwin32::g_mu);
  auto found = children().find(pid);
  if (found == children().end()) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(found->second, &code)) return -1;
  if (code == STILL_ACTIVE) return 0;
  if (status) *status = int(code & 0xff);
  CloseHandle(found->second);
  children().erase(found);
  return pid;
}

int qv_win32_kill_child(int pid) {
  Lock lock(xwin32::g_mu);
  auto found = children().find(pid);
  if (found != children().end()) return TerminateProcess(found->second, 1) ? 0 : -1;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!process) return -1;
  const BOOL killed = TerminateProcess(process, 1);
  CloseHandle(process);
  return killed ? 0 : -1;
}
