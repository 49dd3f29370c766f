// Windows has no proc tree: each process is asked through its own handle, and the proc root is
// not used. Names and command lines come from the image path, the owner from the process token.
#include "sources/process_info.h"

#include <quorvel/windows.h>

#include <psapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "model.h"

namespace {

// Closes a handle when it goes out of scope; null stands for none.
struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : handle(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle) CloseHandle(handle);
  }
};

std::string to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

// PROCESS_QUERY_LIMITED_INFORMATION is what an ordinary user may ask of most processes,
// elevated ones included; another logon's processes still refuse it.
// A process that has ended but whose object another handle keeps is gone too.
HANDLE open_process(int32_t pid) {
  if (pid <= 0) return nullptr;  // 0 is the idle process, never a GPU user
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  DWORD code = 0;
  if (process && GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
    CloseHandle(process);
    return nullptr;
  }
  return process;
}

// The full path of the process's executable ("C:\Program Files\App\app.exe"); false when the
// process is gone or refuses.
bool image_path(int32_t pid, std::wstring& path) {
  OwnedHandle process(open_process(pid));
  if (!process.handle) return false;
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = DWORD(buffer.size());
    if (QueryFullProcessImageNameW(process.handle, 0, buffer.data(), &size)) {
      path.assign(buffer.data(), size);
      return !path.empty();
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    buffer.resize(buffer.size() * 4);  // long paths (\\?\ prefixed) exceed MAX_PATH
  }
  return false;
}

}  // namespace

std::string read_process_name(int32_t pid, const std::string&) {
  std::wstring path;
  std::string name;
  if (image_path(pid, path)) {
    const size_t slash = path.find_last_of(L"\\/");
    const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    name = to_utf8(path.c_str() + start, int(path.size() - start));
  }
  return name.empty() ? "?" : name;
}

// Another process's own command line sits in its memory, out of reach of a limited handle; the
// full path of its executable stands in for it.
std::string read_command_line(int32_t pid, const std::string&) {
  std::wstring path;
  if (!image_path(pid, path)) return "?";
  std::string text = to_utf8(path.c_str(), int(path.size()));
  return text.empty() ? "?" : printable_name(text.c_str());
}

std::string process_owner(int32_t pid, const std::string&) {
  OwnedHandle process(open_process(pid));
  if (!process.handle) return "?";
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(process.handle, TOKEN_QUERY, &token_handle)) return "?";
  OwnedHandle token(token_handle);

  DWORD size = 0;
  GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  if (size == 0) return "?";
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size)) return "?";
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;

  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
    std::string owner = to_utf8(name, int(name_length));
    if (!owner.empty()) return printable_name(owner.c_str());
  }
  // An account without a name (a deleted user, a domain out of reach): its SID, as the number
  // stands in for a login without a name elsewhere.
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string owner = to_utf8(text, int(wcslen(text)));
  LocalFree(text);
  return owner.empty() ? "?" : owner;
}

namespace {

uint64_t filetime_value(const FILETIME& t) {
  return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

}  // namespace

bool parse_process_stat(const char*, ProcessUsage&, long, long) { return false; }

bool read_process_usage(int32_t pid, const std::string&, ProcessUsage& usage) {
  OwnedHandle process(open_process(pid));
  FILETIME created, exited, kernel, user;
  if (!process.handle || !GetProcessTimes(process.handle, &created, &exited, &kernel, &user))
    return false;
  usage.start_time = filetime_value(created);
  usage.cpu_time_ns = (filetime_value(kernel) + filetime_value(user)) * 100;  // 100 ns units
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(process.handle, &counters, sizeof counters))
    usage.resident_bytes = counters.WorkingSetSize;
  return true;
}

uint64_t process_start_time(int32_t pid, const std::string& procfs) {
  ProcessUsage usage;
  return read_process_usage(pid, procfs, usage) ? usage.start_time : 0;
}

ProcessFacts read_process_facts(int32_t pid, const std::string& procfs) {
  ProcessFacts facts;
  facts.name = read_process_name(pid, procfs);
  facts.user = process_owner(pid, procfs);
  facts.usage_known = read_process_usage(pid, procfs, facts.usage);
  return facts;
}

// Windows has no proc directory: each fact comes from the process's own handle.
ProcessReader::ProcessReader(const std::string& procfs) : procfs_(procfs) {}

ProcessReader::~ProcessReader() = default;

ProcessFacts ProcessReader::facts(int32_t pid) const { return read_process_facts(pid, procfs_); }

std::string ProcessReader::name(int32_t pid) const { return read_process_name(pid, procfs_); }

std::string ProcessReader::command_line(int32_t pid) const {
  return read_command_line(pid, procfs_);
}

uint64_t ProcessReader::start_time(int32_t pid) const { return process_start_time(pid, procfs_); }

long ProcessReader::read(int32_t, const char*, char*, size_t) const { return -1; }

ProcessReader::DeviceFiles ProcessReader::nvidia_files(int32_t) const {
  return DeviceFiles::unknown;
}

bool ProcessReader::usage(int32_t pid, ProcessUsage& usage) const {
  return read_process_usage(pid, procfs_, usage);
}
