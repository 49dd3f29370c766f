// The child-process registry, with real child processes of a tiny helper program.
#include <string>

#include <quorvel/os.h>

#include "support.h"

namespace {
// Starts child_stub (next to this test program) with the argument; fills the pid and handle.
bool start_child(const std::wstring& argument, int* pid, HANDLE* process) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + widen(CHILD_STUB);
  std::wstring command = L"\"" + path + L"\" " + argument;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return false;
  CloseHandle(info.hThread);
  *pid = int(info.dwProcessId);
  *process = info.hProcess;
  return true;
}

// Waits for the process to end without touching the registry's copy of the handle.
void wait_for(HANDLE process) { ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0); }
}  // namespace

TEST(Children, UnregisteredPidIsUnknown) {
  int status = 77;
  EXPECT_EQ(qv_os::child_exited(4242, &status), -1);
  EXPECT_EQ(status, 77);
  EXPECT_EQ(qv_os::kill_child(0x7ffffffc), -1);  // no such process either
}

// 259 is also the code Windows reports for a child still running: the ended one must not look so.
TEST(Children, ExitCodeIsCollectedOnceModulo256) {
  struct {
    int code;
    int status;
  } cases[] = {{3, 3}, {0, 0}, {255, 255}, {256, 0}, {300, 44}, {259, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    int pid;
    HANDLE process;
    ASSERT_TRUE(start_child(std::to_wstring(c.code), &pid, &process));
    qv_os::register_child(pid, process);
    wait_for(process);
    int status = -99;
    EXPECT_EQ(qv_os::child_exited(pid, &status), pid);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(qv_os::child_exited(pid, &status), -1);  // the entry is gone
  }
}

TEST(Children, ExitCodeCanBeCollectedWithoutAStatus) {
  int pid;
  HANDLE process;
  ASSERT_TRUE(start_child(L"5", &pid, &process));
  qv_os::register_child(pid, process);
  wait_for(process);
  EXPECT_EQ(qv_os::child_exited(pid, nullptr), pid);
}

TEST(Children, RunningChildStaysUntilKilled) {
  int pid;
  HANDLE process;
  ASSERT_TRUE(start_child(L"wait", &pid, &process));
  qv_os::register_child(pid, process);
  int status = 77;
  EXPECT_EQ(qv_os::child_exited(pid, &status), 0);
  EXPECT_EQ(qv_os::child_exited(pid, &status), 0);
  EXPECT_EQ(status, 77);

  EXPECT_EQ(qv_os::kill_child(pid), 0);
  wait_for(process);
  EXPECT_EQ(qv_os::child_exited(pid, &status), pid);
  EXPECT_EQ(status, 1);
}

TEST(Children, KillsAnUnregisteredProcessById) {
  int pid;
  HANDLE process;
  ASSERT_TRUE(start_child(L"wait", &pid, &process));
  EXPECT_EQ(qv_os::kill_child(pid), 0);
  wait_for(process);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(process);
  EXPECT_EQ(qv_os::child_exited(pid, nullptr), -1);  // killing did not register it
}

TEST(Children, RegisteringAgainReplacesTheHandle) {
  int first_pid, second_pid;
  HANDLE first, second;
  ASSERT_TRUE(start_child(L"wait", &first_pid, &first));
  ASSERT_TRUE(start_child(L"9", &second_pid, &second));
  qv_os::register_child(first_pid, first);
  qv_os::register_child(first_pid, second);  // now the entry reads the second child
  wait_for(second);
  int status = 0;
  EXPECT_EQ(qv_os::child_exited(first_pid, &status), first_pid);
  EXPECT_EQ(status, 9);
  TerminateProcess(first, 0);
  CloseHandle(first);  // the replaced handle is still the caller's to close
}
