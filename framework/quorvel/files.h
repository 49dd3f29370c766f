// Files written whole: the directories that lead to a file, a new file beside it, and replacing
// a file so that a reader sees the old one or the new one, never half of one.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "os.h"

// The directories that lead to `path`, outermost first: "a/b/c.png" gives "a", "a/b". With
// `windows`, '\\' separates too, and a drive ("C:") or a UNC share ("\\\\server\\share") is kept
// whole as the start, never made.
inline std::vector<std::string> qv_parent_directories(const std::string& path, bool windows) {
  auto separator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  size_t start = 0;  // where the directories that may be missing begin
  if (windows && path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    size_t server_end = 2;
    while (server_end < path.size() && !separator(path[server_end])) ++server_end;
    start = server_end + 1;
    while (start < path.size() && !separator(path[start])) ++start;
  } else if (windows && path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    start = 2;
  }
  std::vector<std::string> dirs;
  for (size_t i = start; i < path.size(); ++i) {
    // Not the root, the drive or share itself, nor the empty name between two separators.
    if (!separator(path[i]) || i == 0 || i == start || separator(path[i - 1])) continue;
    dirs.push_back(path.substr(0, i));
  }
  return dirs;
}

// Creates the missing directories that lead to `path`, with this system's separators.
inline void qv_make_parent_dirs(const std::string& path) {
  for (const std::string& dir : qv_parent_directories(path, qv_os::kWindows))
    qv_os::make_directory(dir);
}

// The directory part of `path` with its last separator ("" for a bare name).
inline std::string qv_directory_prefix(const std::string& path) {
  size_t at = path.find_last_of(qv_os::kWindows ? "/\\:" : "/");
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

// The name of a temporary beside a file: ".vt-<pid>-<8 letters or digits>.tmp", the pid of the
// process that writes it, so that a leftover can be told from a user's file and from a live
// writer's. The name's length does not depend on the file's, so a 254-byte name still works.
inline std::string qv_temporary_name(long pid, const std::string& letters) {
  return ".vt-" + std::to_string(pid) + "-" + letters + ".tmp";
}
inline constexpr size_t kQvTemporaryLetters = 8;

// The pid in a temporary's name; 0 when the name is not one qv_temporary_name makes.
inline long qv_temporary_writer(const std::string& name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (name.compare(0, 4, ".vt-") != 0) return 0;
  const size_t dash = name.find('-', 4);
  if (dash == std::string::npos || dash == 4 || dash > 4 + 10 || name[4] == '0') return 0;
  if (name.find_first_not_of("0123456789", 4) != dash) return 0;
  const size_t letters = dash + 1;
  if (name.size() != letters + kQvTemporaryLetters + 4 ||
      name.compare(letters + kQvTemporaryLetters, 4, ".tmp") != 0 ||
      name.find_first_not_of(kLetters, letters) != letters + kQvTemporaryLetters)
    return 0;
  long long pid = 0;
  for (size_t i = 4; i < dash; ++i) pid = pid * 10 + (name[i] - '0');
  return pid <= 0x7fffffff ? long(pid) : 0;
}

// A new file beside `path` with a temporary's name no other file has (created exclusively,
// never through a link planted there); -1 with errno set when none can be made.
inline int qv_create_beside(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = qv_directory_prefix(path) +
           qv_temporary_name(qv_os::process_id(), qv_os::random_letters(kQvTemporaryLetters));
    const int fd = qv_os::create_exclusive(name);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the temporaries beside `path` that a writer killed between creating and renaming one
// left: only regular files of this user named as qv_temporary_name names them, whose writer no
// longer runs. Called before this process writes beside `path`, so one named with its own pid
// is an earlier process's (a container's program has the same pid each time it starts).
inline void qv_remove_stale_beside(const std::string& path) {
  namespace fs = std::filesystem;
  const std::string prefix = qv_directory_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(prefix.empty() ? "." : prefix, ec), end; !ec && it != end;
       it.increment(ec)) {
    const long writer = qv_temporary_writer(it->path().filename().string());
    if (!writer || (writer != qv_os::process_id() && qv_os::process_alive(writer))) continue;
    const std::string file = it->path().string();
    if (qv_os::own_regular_file(file)) qv_os::remove_file(file);
  }
}

// Writes the bytes to a new file beside `path` and renames it over `path` once every byte is
// written, so a reader sees the old file or the new one, never half of one. False with errno
// set; the new file is then removed.
inline bool qv_replace_file(const std::string& path, const char* data, size_t size) {
  std::string temporary;
  const int fd = qv_create_beside(path, temporary);
  if (fd < 0) return false;
  bool ok = qv_os::write_all(fd, data, size);
  int saved = errno;
  if (!qv_os::close_fd(fd) && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && !qv_os::rename_over(temporary, path)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    qv_os::remove_file(temporary);
    errno = saved;
  }
  return ok;
}
