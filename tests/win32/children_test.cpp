// The child-process registries (the framework's and the backend's own interface), with real
// child processes of a tiny helper program.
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

// The two registries answer alike, except for a child that really exits with 259 (STILL_ACTIVE's
// value): the framework's also asks the handle, the backend's takes the code as "running".
struct Registry {
  const char* name;
  void (*add)(int, void*);
  int (*exited)(int, int*);
  int (*kill)(int);
  bool sees_exit_with_259;
};
const Registry kRegistries[] = {
    {"qv_os", qv_os::register_child, qv_os::child_exited, qv_os::kill_child, true},
    {"qv_win32", qv_win32_register_child, qv_win32_child_exited, qv_win32_kill_child, false},
};
}  // namespace

TEST(Children, UnregisteredPidIsUnknown) {
  for (const Registry& r : kRegistries) {
    SCOPED_TRACE(r.name);
    int status = 77;
    EXPECT_EQ(r.exited(4242, &status), -1);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(r.kill(0x7ffffffc), -1);  // no such process either
  }
}

TEST(Children, ExitCodeIsCollectedOnceModulo256) {
  struct {
    int code;
    int status;
  } cases[] = {{3, 3}, {0, 0}, {255, 255}, {256, 0}, {300, 44}};
  for (const Registry& r : kRegistries) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + " " + std::to_string(c.code));
      int pid;
      HANDLE process;
      ASSERT_TRUE(start_child(std::to_wstring(c.code), &pid, &process));
      r.add(pid, process);
      wait_for(process);
      int status = -99;
      EXPECT_EQ(r.exited(pid, &status), pid);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(r.exited(pid, &status), -1);  // the entry is gone
    }
  }
}

TEST(Children, ExitWith259) {
  for (const Registry& r : kRegistries) {
    SCOPED_TRACE(r.name);
    int pid;
    HANDLE process;
    ASSERT_TRUE(start_child(L"259", &pid, &process));
    r.add(pid, process);
    wait_for(process);
    int status = -99;
    if (r.sees_exit_with_259) {
      EXPECT_EQ(r.exited(pid, &status), pid);
      EXPECT_EQ(status, 3);
    } else {
      EXPECT_EQ(r.exited(pid, &status), 0);
      EXPECT_EQ(r.exited(pid, &status), 0);  // it stays registered
      EXPECT_EQ(status, -99);
    }
  }
}

TEST(Children, ExitCodeCanBeCollectedWithoutAStatus) {
  for (const Registry& r : kRegistries) {
    SCOPED_TRACE(r.name);
    int pid;
    HANDLE process;
    ASSERT_TRUE(start_child(L"5", &pid, &process));
    r.add(pid, process);
    wait_for(process);
    EXPECT_EQ(r.exited(pid, nullptr), pid);
  }
}

TEST(Children, RunningChildStaysUntilKilled) {
  for (const Registry& r : kRegistries) {
    SCOPED_TRACE(r.name);
    int pid;
    HANDLE process;
    ASSERT_TRUE(start_child(L"wait", &pid, &process));
    r.add(pid, process);
    int status = 77;
    EXPECT_EQ(r.exited(pid, &status), 0);
    EXPECT_EQ(r.exited(pid, &status), 0);
    EXPECT_EQ(status, 77);

    EXPECT_EQ(r.kill(pid), 0);
    wait_for(process);
    EXPECT_EQ(r.exited(pid, &status), pid);
    EXPECT_EQ(status, 1);
  }
}

TEST(Children, KillsAnUnregisteredProcessById) {
  for (const Registry& r : kRegistries) {
    SCOPED_TRACE(r.name);
    int pid;
    HANDLE process;
    ASSERT_TRUE(start_child(L"wait", &pid, &process));
    EXPECT_EQ(r.kill(pid), 0);
    wait_for(process);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 1u);
    CloseHandle(process);
    EXPECT_EQ(r.exited(pid, nullptr), -1);  // killing did not register it
  }
}

TEST(Children, RegisteringAgainReplacesTheHandle) {
  for (const Registry& r : kRegistries) {
    SCOPED_TRACE(r.name);
    int first_pid, second_pid;
    HANDLE first, second;
    ASSERT_TRUE(start_child(L"wait", &first_pid, &first));
    ASSERT_TRUE(start_child(L"9", &second_pid, &second));
    r.add(first_pid, first);
    r.add(first_pid, second);  // now the entry reads the second child
    wait_for(second);
    int status = 0;
    EXPECT_EQ(r.exited(first_pid, &status), first_pid);
    EXPECT_EQ(status, 9);
    TerminateProcess(first, 0);
    CloseHandle(first);  // the replaced handle is still the caller's to close
  }
}
