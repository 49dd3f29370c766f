// A registry of child processes by id, so framework code can poll and end what it started.
#include "internal.h"

namespace {
std::map<int, HANDLE> g_children;  // owns the handles; outlives the display
}

void qv_win32_register_child(int pid, void* process) {
  Lock lock(xwin32::g_mu);
  g_children[pid] = static_cast<HANDLE>(process);
}

int qv_win32_child_exited(int pid, int* status) {
  Lock lock(xwin32::g_mu);
  auto found = g_children.find(pid);
  if (found == g_children.end()) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(found->second, &code)) return -1;
  // A child may really exit with 259, STILL_ACTIVE's value: only its handle says it has ended.
  if (code == STILL_ACTIVE && WaitForSingleObject(found->second, 0) != WAIT_OBJECT_0) return 0;
  if (status) *status = int(code & 0xff);
  CloseHandle(found->second);
  g_children.erase(found);
  return pid;
}

int qv_win32_kill_child(int pid) {
  Lock lock(xwin32::g_mu);
  auto found = g_children.find(pid);
  // The entry stays, so a later poll collects the exit code and closes the handle.
  if (found != g_children.end()) return TerminateProcess(found->second, 1) ? 0 : -1;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!process) return -1;
  BOOL killed = TerminateProcess(process, 1);
  CloseHandle(process);
  return killed ? 0 : -1;
}
