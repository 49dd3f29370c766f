// The application's Windows sources under Wine: process facts asked through process handles,
// the GPU counters where the system has none, the process count of the CSV log, and what
// Explorer reads of vramtally.exe: its version and icon.
#include <quorvel/windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <quorvel/runtime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/end_process.h"
#include "sources/process_info.h"
#include "sources/win_counters.h"

namespace {

std::string utf8(const std::wstring& text) {
  int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

std::wstring own_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

// A copy of named_child.exe under `name`, started and waited for until it has written its pid;
// ended and removed with this object.
class NamedChild {
 public:
  explicit NamedChild(const std::wstring& name) {
    const std::wstring folder = folder_of(own_path());
    exe_ = folder + L"\\" + name;
    // ASCII, as the child reads its argument in the ANSI code page; this test's own, as tests run
    // side by side in this folder.
    static int children = 0;
    pid_file_ = folder + L"\\child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++children) + L".pid";
    DeleteFileW(pid_file_.c_str());
    if (!CopyFileW((folder + L"\\named_child.exe").c_str(), exe_.c_str(), FALSE)) return;
    std::wstring command = L"\"" + exe_ + L"\" \"" + pid_file_ + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
      return;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = int32_t(info.dwProcessId);
    for (int i = 0; i < 200 && GetFileAttributesW(pid_file_.c_str()) == INVALID_FILE_ATTRIBUTES;
         ++i)
      Sleep(25);
  }
  ~NamedChild() { end(); }
  void end() {
    if (!process_) return;
    TerminateProcess(process_, 0);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
    process_ = nullptr;
    DeleteFileW(pid_file_.c_str());
    DeleteFileW(exe_.c_str());
  }
  int32_t pid() const { return pid_; }
  const std::wstring& exe() const { return exe_; }

 private:
  std::wstring exe_, pid_file_;
  HANDLE process_ = nullptr;
  int32_t pid_ = -1;
};

const std::string kNoProcRoot;  // Windows asks each process; the proc root is not used

std::string name_of(int32_t pid) { return read_process_name(pid); }

std::string current_user() {
  wchar_t name[256];
  DWORD n = 256;
  if (!GetUserNameW(name, &n)) return "";
  return utf8(std::wstring(name, n - 1));  // n counts the terminating NUL
}

}  // namespace

TEST(WindowsProcessFacts, NameCommandLineAndOwnerOfLiveProcesses) {
  NamedChild trainer(L"gpu-trainer.exe");
  NamedChild accented(L"Grafik-Prüfung ✓.exe");
  ASSERT_GT(trainer.pid(), 0);
  ASSERT_GT(accented.pid(), 0);
  const std::string user = current_user();
  ASSERT_FALSE(user.empty());
  const std::wstring self = own_path();
  const struct {
    const char* what;
    int32_t pid;
    std::string name, command;
  } cases[] = {
      {"this test", int32_t(GetCurrentProcessId()), "windows_sources_tests.exe", utf8(self)},
      {"a child", trainer.pid(), "gpu-trainer.exe", utf8(trainer.exe())},
      {"a child named in Unicode", accented.pid(), "Grafik-Prüfung ✓.exe", utf8(accented.exe())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(name_of(c.pid), c.name);
    EXPECT_EQ(read_command_line(c.pid), c.command);
    EXPECT_EQ(process_owner(c.pid, kNoProcRoot), user);
  }
}

TEST(WindowsProcessFacts, GoneOrImpossibleProcessesAreQuestionMarks) {
  NamedChild ended(L"short-lived.exe");
  const int32_t gone = ended.pid();
  ASSERT_GT(gone, 0);
  ended.end();
  // A process id is a multiple of 4; these name no process. 1 exists on the host, never here.
  for (int32_t pid : {gone, 0, -4, 1, 0x7ffffffc}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(name_of(pid), "?");
    EXPECT_EQ(read_command_line(pid), "?");
    EXPECT_EQ(process_owner(pid, kNoProcRoot), "?");
  }
}

// Wine keeps no GPU counters: the query finds nothing, again and again, and nothing fails.
TEST(WindowsGpuCounters, SystemWithoutThemGivesNoUses) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(read_gpu_counters().empty());
}

TEST(WindowsLogValues, ProcessesCountedByToolhelpAndNoRunningCount) {
  NamedChild one(L"counted-one.exe"), two(L"counted-two.exe");
  const std::vector<std::string> values = qv_log_values();
  ASSERT_EQ(values.size(), 2u);
  // Other tests start and end Wine processes meanwhile: only a floor is certain.
  EXPECT_GE(std::stol(values[0]), 3) << "this test and its two children";
  EXPECT_EQ(values[1], "0");
}

namespace {

std::wstring widen(const char* text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.pop_back();
  return out;
}

}  // namespace

TEST(WindowsResources, VersionInformationOfTheProgram) {
  const std::wstring exe = widen(VRAMTALLY_EXE_PATH);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << VRAMTALLY_EXE_PATH;
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(VRAMTALLY_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

  const struct {
    const wchar_t* key;
    std::string value;
  } strings[] = {{L"ProductName", "vramtally"},
                 {L"FileVersion", VRAMTALLY_VERSION},
                 {L"ProductVersion", VRAMTALLY_VERSION},
                 {L"OriginalFilename", "vramtally.exe"}};
  for (const auto& entry : strings) {
    SCOPED_TRACE(entry.value);
    wchar_t* text = nullptr;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + entry.key;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(utf8(std::wstring(text, length ? length - 1 : 0)), entry.value);
  }
}

// The shell's icon of the program is the SVG's picture: its top bar is blue.
TEST(WindowsResources, IconOfTheProgram) {
  const std::wstring exe = widen(VRAMTALLY_EXE_PATH);
  EXPECT_EQ(ExtractIconExW(exe.c_str(), -1, nullptr, nullptr, 0), 1u);
  HICON large = nullptr;
  ASSERT_EQ(ExtractIconExW(exe.c_str(), 0, &large, nullptr, 1), 1u);
  ICONINFO icon{};
  ASSERT_TRUE(GetIconInfo(large, &icon));
  BITMAP bitmap{};
  ASSERT_TRUE(GetObjectW(icon.hbmColor, sizeof bitmap, &bitmap));
  ASSERT_EQ(bitmap.bmWidth, 32);
  ASSERT_EQ(bitmap.bmHeight, 32);

  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = 32;
  format.bmiHeader.biHeight = -32;  // top row first
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<uint32_t> pixels(32 * 32);
  HDC dc = GetDC(nullptr);
  ASSERT_EQ(GetDIBits(dc, icon.hbmColor, 0, 32, pixels.data(), &format, DIB_RGB_COLORS), 32);
  ReleaseDC(nullptr, dc);
  DeleteObject(icon.hbmColor);
  DeleteObject(icon.hbmMask);
  DestroyIcon(large);

  const struct {
    const char* what;
    int x, y;
    uint32_t rgb;
  } spots[] = {{"top bar", 15, 10, 0x2f81f7},
               {"middle bar", 12, 15, 0x3fb950},
               {"bottom bar", 10, 20, 0xbc8cff},
               {"card", 28, 22, 0x161b22}};
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.what);
    const uint32_t pixel = pixels[size_t(spot.y) * 32 + size_t(spot.x)] & 0xffffff;
    for (int shift : {16, 8, 0})
      EXPECT_NEAR(int((pixel >> shift) & 0xff), int((spot.rgb >> shift) & 0xff), 12)
          << std::hex << pixel;
  }
}

// What the window's End does to a Windows process: refused while the creation time differs from
// the snapshot's, then the child (which has no window) is ended.
TEST(WindowsEndProcess, EndEndsAChildAndARecreatedPidIsRefused) {
  NamedChild child(L"ending-child.exe");
  ASSERT_GT(child.pid(), 0);
  EndTarget target;
  target.pid = child.pid();
  target.start_time = process_start_time(child.pid(), kNoProcRoot);
  target.name = "ending-child.exe";
  target.user = current_user();
  ASSERT_NE(target.start_time, 0u);
  VramUser row{};
  row.pid = child.pid();
  row.start_time = target.start_time;
  EXPECT_TRUE(may_offer_end(row, SnapshotOrigin::live));
  EXPECT_FALSE(may_offer_end(row, SnapshotOrigin::example));

  ProcessEnder ender;
  std::string message;
  EndTarget replaced = target;
  replaced.start_time += 1;
  EXPECT_FALSE(ender.end(replaced, message));
  EXPECT_EQ(message, "pid " + std::to_string(child.pid()) +
                         " is no longer ending-child.exe (another process has it now): nothing "
                         "was sent");
  EXPECT_EQ(name_of(child.pid()), "ending-child.exe");

  ASSERT_TRUE(ender.end(target, message)) << message;
  for (int i = 0; i < 200 && !ender.ended(); ++i) Sleep(25);
  EXPECT_TRUE(ender.ended());
}
