// The one place that picks the operating system's calls: process ids, time, directories, pipes,
// files opened safely, advisory locks, and child processes run as a group with a time limit.
// Everything else in the framework and the application calls these instead of testing the
// platform itself.
//
// Every descriptor opened here is close-on-exec (not inherited on Windows), so a child started
// by one part of the program never holds another part's files or pipes.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOGDI
#define NOGDI
#endif
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <quorvel/windows.h>

#include <tlhelp32.h>  // after windows.h, whose types it uses
#else
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#endif

namespace qv_os {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// [SECTION] Process, time, directories

inline long process_id() {
#ifdef _WIN32
  return long(_getpid());
#else
  return long(getpid());
#endif
}

// Whether a process with this id runs (one we may not signal runs too).
inline bool process_alive(long pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
#else
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

// Standard output and standard error without the C runtime's LF to CR LF translation on
// Windows, so the table, JSON and messages end lines the same way on both systems.
inline void binary_standard_output() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// Holds a stream for the calling thread until unlock_stream, so that a text written to it in
// several pieces is not interleaved with another thread's.
inline void lock_stream(FILE* stream) {
#ifdef _WIN32
  _lock_file(stream);
#else
  flockfile(stream);
#endif
}

inline void unlock_stream(FILE* stream) {
#ifdef _WIN32
  _unlock_file(stream);
#else
  funlockfile(stream);
#endif
}

// Gives the calling thread a file table of its own (Linux), so that threads that each open and
// close many files do not all wait on the one lock of a shared table; elsewhere nothing.
inline void own_file_table() {
#ifdef __linux__
  (void)unshare(CLONE_FILES);
#endif
}

// Whether `program` is found on PATH as a file that may be run (on Windows also with ".exe").
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path || program.empty()) return false;
  const char separator = kWindows ? ';' : ':';
  const std::string all = path;
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find(separator, at);
    if (end == std::string::npos) end = all.size();
    const std::string dir = end > at ? all.substr(at, end - at) : ".";
    for (const char* suffix : {"", ".exe"}) {
      if (!kWindows && *suffix) continue;
      const std::string file = dir + "/" + program + suffix;
#ifdef _WIN32
      if (_access(file.c_str(), 0) == 0) return true;
#else
      if (access(file.c_str(), X_OK) == 0) return true;
#endif
    }
    at = end + 1;
  }
  return false;
}

// A character's lower case by Unicode's simple mappings ('A' to 'a', 'Ä' to 'ä', 'Σ' to 'σ'), the
// same whatever locale the user chose; itself where it has none.
inline char32_t lower_case(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
#ifdef _WIN32
  wchar_t units[2];
  DWORD count = 1;
  if (c < 0x10000) {
    units[0] = wchar_t(c);
  } else {
    units[0] = wchar_t(0xd800 + ((c - 0x10000) >> 10));
    units[1] = wchar_t(0xdc00 + ((c - 0x10000) & 0x3ff));
    count = 2;
  }
  CharLowerBuffW(units, count);
  if (count == 1) return char32_t(units[0]);
  return 0x10000 + ((char32_t(units[0]) - 0xd800) << 10) + (char32_t(units[1]) - 0xdc00);
#else
  // C.UTF-8 (part of the C library on Debian) has every letter's mapping, unlike the "C" locale.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return unicode ? char32_t(towlower_l(wint_t(c), unicode)) : c;
#endif
}

// This machine's name, "" when unknown.
inline std::string host_name() {
#ifdef _WIN32
  const char* name = std::getenv("COMPUTERNAME");
  return name ? name : "";
#else
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
#endif
}

inline double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds since the epoch, as the wall clock says: for times shown to people and stored.
inline double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline std::tm utc_time(std::time_t t) {
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  return utc;
}

inline std::tm local_time(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

inline void make_directory(const std::string& path) {
#ifdef _WIN32
  _mkdir(path.c_str());
#else
  mkdir(path.c_str(), 0777);
#endif
}

struct ProcessCounts {
  long processes = 0;
  long running = 0;
};

// How many processes the system has and how many of them are running: the numbered entries of
// the proc tree at `proc` and procs_running of its stat (0 where they cannot be read). Windows
// has no /proc: it counts a Toolhelp snapshot of its process list, and keeps no count of running
// ones (0).
inline ProcessCounts process_counts(const std::string& proc = "/proc") {
  ProcessCounts counts;
#ifdef _WIN32
  (void)proc;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return counts;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    ++counts.processes;
  CloseHandle(snapshot);
#else
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') ++counts.processes;
  }
  if (FILE* stat = std::fopen((proc + "/stat").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, stat)) {
      if (std::sscanf(line, "procs_running %ld", &counts.running) == 1) break;
    }
    std::fclose(stat);
  }
#endif
  return counts;
}

// Opens /dev/null (NUL) on each of 0, 1 and 2 that is closed, so that the first file or socket
// the program opens never becomes its standard output by accident. Call first thing in main.
inline void ensure_standard_fds() {
#ifdef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != intptr_t(-1)) continue;
    int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
  }
#else
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free number: this one, since the lower ones are open by now.
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
#endif
}

inline bool is_terminal(int fd) {
#ifdef _WIN32
  return _isatty(fd) != 0;
#else
  return isatty(fd) != 0;
#endif
}

// A write beyond the file size limit (ulimit -f) then fails with EFBIG, handled like a full
// disk, instead of killing the process with SIGXFSZ.
inline void ignore_file_size_signal() {
#ifndef _WIN32
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// A write to a pipe whose reader has gone then fails with EPIPE, handled like a full disk,
// instead of killing the process with SIGPIPE.
inline void ignore_broken_pipe_signal() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// [SECTION] Pipes

// Both ends close-on-exec (not inherited).
inline bool make_pipe(int fds[2]) {
#ifdef _WIN32
  return _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) == 0;
#elif defined(__linux__)
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Async-signal-safe: one write of one byte.
inline void write_byte(int fd) {
  const char one = 1;
#ifdef _WIN32
  (void)_write(fd, &one, 1);
#else
  ssize_t written = write(fd, &one, 1);
  (void)written;
#endif
}

inline bool close_fd(int fd) {
#ifdef _WIN32
  return _close(fd) == 0;
#else
  return close(fd) == 0;
#endif
}

// Waits up to `timeout_ms` (negative: for ever) until `fd` has data or its end; `other` (or -1)
// is waited on too. Returns 1 when `fd` is ready, 2 when only `other` is, 0 after the time.
// On Windows a pipe cannot be waited on together with anything else: `fd` is looked at every
// few milliseconds and `other` is never reported, so callers pass short slices there.
inline int wait_readable(int fd, int other, int timeout_ms) {
#ifdef _WIN32
  (void)other;
  HANDLE pipe = fd >= 0 ? HANDLE(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
  const double end = monotonic_seconds() + (timeout_ms < 0 ? 1e9 : timeout_ms / 1000.0);
  for (;;) {
    DWORD available = 0;
    if (pipe != INVALID_HANDLE_VALUE) {
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return 1;  // ended
      if (available > 0) return 1;
    }
    const double left = end - monotonic_seconds();
    if (left <= 0) return 0;
    Sleep(DWORD(left < 0.005 ? 1 : 5));
  }
#else
  pollfd p[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
  int n = poll(p, other >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0) return 0;
  if (p[0].revents) return 1;
  return 2;
#endif
}

// Up to `size` bytes; 0 at the end of the data, -1 on an error.
inline long read_fd(int fd, char* buffer, size_t size) {
#ifdef _WIN32
  long n = _read(fd, buffer, unsigned(size));
  if (n < 0 && errno == EPIPE) return 0;  // the writer has closed a Win32 pipe
  return n;
#else
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return long(n);
  }
#endif
}

// [SECTION] Files

// What is at a path, for refusing anything but a regular file or nothing.
enum class FileKind { missing, regular, directory, fifo, device, socket, other };

inline FileKind kind_of_mode(unsigned mode) {
#ifdef _WIN32
  if ((mode & _S_IFMT) == _S_IFREG) return FileKind::regular;
  if ((mode & _S_IFMT) == _S_IFDIR) return FileKind::directory;
  if ((mode & _S_IFMT) == _S_IFCHR) return FileKind::device;
  return FileKind::other;
#else
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISFIFO(mode)) return FileKind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::device;
  if (S_ISSOCK(mode)) return FileKind::socket;
  return FileKind::other;
#endif
}

// Follows symbolic links: a link to a regular file is a regular file.
inline FileKind file_kind(const std::string& path) {
#ifdef _WIN32
  struct _stat64 st;
  if (_stat64(path.c_str(), &st) != 0) return FileKind::missing;
#else
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FileKind::missing;
#endif
  return kind_of_mode(unsigned(st.st_mode));
}

inline const char* kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::missing:
      return "missing";
    case FileKind::regular:
      return "a regular file";
    case FileKind::directory:
      return "a directory";
    case FileKind::fifo:
      return "a FIFO";
    case FileKind::device:
      return "a device";
    case FileKind::socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// A regular file itself (not through a link) that this user owns (on Windows: any regular file).
inline bool own_regular_file(const std::string& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
#else
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
#endif
}

// True when both paths exist and are one file (device and inode; on Windows the full path).
// `both_exist` says whether the answer came from the files themselves.
inline bool same_existing_file(const std::string& a, const std::string& b, bool& both_exist) {
#ifdef _WIN32
  char full_a[MAX_PATH], full_b[MAX_PATH];
  struct _stat64 sa, sb;
  both_exist = _stat64(a.c_str(), &sa) == 0 && _stat64(b.c_str(), &sb) == 0;
  if (!both_exist) return false;
  if (!_fullpath(full_a, a.c_str(), MAX_PATH) || !_fullpath(full_b, b.c_str(), MAX_PATH))
    return false;
  return _stricmp(full_a, full_b) == 0;
#else
  struct stat sa, sb;
  both_exist = stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0;
  return both_exist && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

// Opens (creating with mode 0644 less the umask) a file to append to, readable too, without
// ever blocking on a FIFO and close-on-exec; -1 with errno set on failure. The caller checks
// with fd_kind that it is a regular file.
inline int open_append(const std::string& path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
#else
  int fd =
      open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
#endif
}

// Creates a new file that did not exist, never following a link planted at its name, mode 0644
// less the umask, close-on-exec; -1 with errno set on failure (EEXIST when something is there).
inline int create_exclusive(const std::string& path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
#else
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
#endif
}

inline FileKind fd_kind(int fd) {
#ifdef _WIN32
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return FileKind::other;
#else
  struct stat st;
  if (fstat(fd, &st) != 0) return FileKind::other;
#endif
  return kind_of_mode(unsigned(st.st_mode));
}

// The size of an open file, -1 when it cannot be told.
inline int64_t fd_size(int fd) {
#ifdef _WIN32
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return -1;
#else
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
#endif
  return int64_t(st.st_size);
}

// Reads up to `size` bytes at `offset` without moving the file position used by appends.
inline long read_at(int fd, char* buffer, size_t size, int64_t offset) {
#ifdef _WIN32
  HANDLE h = HANDLE(_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset));
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(h, buffer, DWORD(size), &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return long(got);
#else
  return long(pread(fd, buffer, size, off_t(offset)));
#endif
}

// Writes all of `size` bytes; false with errno set when any part fails.
inline bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
#ifdef _WIN32
    long n = _write(fd, data, unsigned(size));
#else
    long n = long(write(fd, data, size));
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

inline bool truncate_fd(int fd, int64_t size) {
#ifdef _WIN32
  return _chsize_s(fd, size) == 0;
#else
  return ftruncate(fd, off_t(size)) == 0;
#endif
}

// An advisory lock on the whole file, held until unlock_file: other instances of the program
// that take it wait, so their header checks and appends never interleave.
inline bool lock_file(int fd) {
#ifdef _WIN32
  OVERLAPPED whole{};
  return LockFileEx(HANDLE(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                    &whole) != 0;
#else
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
#endif
}

inline void unlock_file(int fd) {
#ifdef _WIN32
  OVERLAPPED whole{};
  UnlockFileEx(HANDLE(_get_osfhandle(fd)), 0, MAXDWORD, MAXDWORD, &whole);
#else
  flock(fd, LOCK_UN);
#endif
}

// Replaces `to` with `from` (an existing target too, on Windows as well).
inline bool rename_over(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

inline void remove_file(const std::string& path) { std::remove(path.c_str()); }

// A few random letters for temporary names; their safety comes from O_EXCL, not from these.
inline std::string random_letters(size_t n) {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (uint64_t(process_id()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    x += 0x9E3779B97F4A7C15ull;  // splitmix64
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s += kLetters[(z ^ (z >> 31)) % (sizeof kLetters - 1)];
  }
  return s;
}

// [SECTION] Child processes

// The live child groups, so that every way of ending the program can end them too.
inline constexpr int kMaxChildGroups = 8;
#ifdef _WIN32
inline std::atomic<void*> g_child_groups[kMaxChildGroups];  // job objects
#else
inline std::atomic<long> g_child_groups[kMaxChildGroups];  // process group ids
#endif

// Ends every child group still running. Async-signal-safe on POSIX (kill only).
inline void end_all_children() {
  for (auto& slot : g_child_groups) {
#ifdef _WIN32
    if (void* job = slot.exchange(nullptr)) TerminateJobObject(HANDLE(job), 1);
#else
    if (long group = slot.exchange(0); group > 0) kill(pid_t(-group), SIGKILL);
#endif
  }
}

namespace detail {

#ifndef _WIN32
// Without the program's own stop handlers, SIGINT, SIGTERM and SIGHUP end it as they would,
// after ending the child groups, which no longer share its process group.
inline void end_children_then_default(int sig) {
  end_all_children();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

inline void watch_fatal_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
      std::signal(sig, end_children_then_default);
  }
}
#endif

inline void ensure_exit_cleanup() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  std::atexit(end_all_children);
#ifndef _WIN32
  watch_fatal_signals();
#endif
}

}  // namespace detail

// A program started in a group of its own with its standard output on a pipe, standard input
// and error on the null device.
class ChildGroup {
 public:
  ChildGroup() = default;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() { end(); }

  // argv[0] is looked up on PATH.
  bool start(const std::vector<std::string>& argv) {
    detail::ensure_exit_cleanup();
    int fds[2];
    if (argv.empty() || !make_pipe(fds)) return false;
#ifdef _WIN32
    std::string command;
    for (const std::string& a : argv) {
      const bool quote = a.find_first_of(" \t") != std::string::npos;
      command += (command.empty() ? "" : " ") + (quote ? "\"" + a + "\"" : a);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    HANDLE null_err = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out = HANDLE(_get_osfhandle(fds[1]));
    HANDLE out_child = nullptr;
    DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &out_child, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    _close(fds[1]);
    job_ = CreateJobObjectA(nullptr, nullptr);
    if (job_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_child;
    si.hStdError = null_err;
    PROCESS_INFORMATION pi{};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(null_in);
    CloseHandle(null_err);
    CloseHandle(out_child);
    if (!ok) {
      _close(fds[0]);
      if (job_) CloseHandle(job_);
      job_ = nullptr;
      return false;
    }
    if (job_) AssignProcessToJobObject(job_, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    out_fd_ = fds[0];
    slot_ = claim_slot(job_);
    return true;
#else
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      setpgid(0, 0);
#ifdef __linux__
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed parent takes its tool along
      if (getppid() != parent) _exit(127);
#else
      (void)parent;
#endif
      for (int sig : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);  // dup2 clears that on 0 and 2
      if (null_fd < 0 || dup2(fds[1], 1) < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 2) < 0)
        _exit(127);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists whichever side runs first
    close(fds[1]);
    pid_ = pid;
    out_fd_ = fds[0];
    slot_ = claim_slot(long(pid));
    return true;
#endif
  }

  // The read end of the child's standard output.
  int output_fd() const { return out_fd_; }

  // Ends the whole group at once and collects the child; safe to call more than once.
  void end() {
    release_slot();
#ifdef _WIN32
    if (job_) TerminateJobObject(job_, 1);
    if (process_) {
      if (!job_) TerminateProcess(process_, 1);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
      process_ = nullptr;
    }
    if (job_) CloseHandle(job_);
    job_ = nullptr;
#else
    if (pid_ > 0) {
      // The group id stays valid while any member lives, even after the leader was collected.
      kill(-pid_, SIGKILL);
      if (!reaped_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
    }
#endif
    close_output();
  }

  // Whether the child has ended, without waiting: -1 while it runs, 0 when it exited with
  // status 0, 1 when it failed or was killed. Call end() afterwards for the rest of its group.
  int poll_exit() {
#ifdef _WIN32
    if (!process_) return exit_ < 0 ? 1 : exit_;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return -1;
    DWORD code = 1;
    status_ = GetExitCodeProcess(process_, &code) ? int(code) : 1;
    exit_ = status_ == 0 ? 0 : 1;
    return exit_;
#else
    if (pid_ <= 0 || reaped_) return exit_ < 0 ? 1 : exit_;
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return -1;
    if (got == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    exit_ = got == pid_ && status_ == 0 ? 0 : 1;
    reaped_ = true;
    return exit_;
#endif
  }

  // The exit status poll_exit saw (128 + the signal for one killed; 127 from a shell or from
  // start when the program could not be run); -1 before it has seen one.
  int exit_status() const { return status_; }

 private:
  void close_output() {
    if (out_fd_ >= 0) close_fd(out_fd_);
    out_fd_ = -1;
  }

#ifdef _WIN32
  static int claim_slot(void* job) {
    for (int i = 0; job && i < kMaxChildGroups; ++i) {
      void* expected = nullptr;
      if (g_child_groups[i].compare_exchange_strong(expected, job)) return i;
    }
    return -1;
  }
  void release_slot() {
    if (slot_ >= 0) g_child_groups[slot_].store(nullptr);
    slot_ = -1;
  }
  void* job_ = nullptr;
  void* process_ = nullptr;
#else
  static int claim_slot(long group) {
    for (int i = 0; i < kMaxChildGroups; ++i) {
      long expected = 0;
      if (g_child_groups[i].compare_exchange_strong(expected, group)) return i;
    }
    return -1;
  }
  void release_slot() {
    if (slot_ >= 0) g_child_groups[slot_].store(0);
    slot_ = -1;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
#endif
  int out_fd_ = -1;
  int exit_ = -1;
  int status_ = -1;
  int slot_ = -1;
};

#ifdef _WIN32
// [SECTION] A registry of child processes by id, for code that starts a process itself and polls
// or ends it later. `process` is the Win32 process handle; the registry owns it from then on.
namespace detail {
struct ChildRegistry {
  std::mutex mu;
  std::map<int, HANDLE> handles;
};
inline ChildRegistry& child_registry() {
  static ChildRegistry* registry = new ChildRegistry;  // outlives every static that may use it
  return *registry;
}
}  // namespace detail

inline void register_child(int pid, void* process) {
  detail::ChildRegistry& r = detail::child_registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.handles[pid] = static_cast<HANDLE>(process);
}

// -1 when pid is not registered (or its state cannot be read), 0 while it runs, else pid with
// *status = exit code & 0xff; the entry is then removed and its handle closed.
inline int child_exited(int pid, int* status) {
  detail::ChildRegistry& r = detail::child_registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto found = r.handles.find(pid);
  if (found == r.handles.end()) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(found->second, &code)) return -1;
  // A child may really exit with 259, STILL_ACTIVE's value: only its handle says it has ended.
  if (code == STILL_ACTIVE && WaitForSingleObject(found->second, 0) != WAIT_OBJECT_0) return 0;
  if (status) *status = int(code & 0xff);
  CloseHandle(found->second);
  r.handles.erase(found);
  return pid;
}

// 0 when the child was terminated (exit code 1), -1 otherwise. A registered child keeps its
// entry, so a later child_exited collects its exit code and closes the handle.
inline int kill_child(int pid) {
  detail::ChildRegistry& r = detail::child_registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto found = r.handles.find(pid);
  if (found != r.handles.end()) return TerminateProcess(found->second, 1) ? 0 : -1;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!process) return -1;
  const BOOL killed = TerminateProcess(process, 1);
  CloseHandle(process);
  return killed ? 0 : -1;
}
#endif

}  // namespace qv_os
