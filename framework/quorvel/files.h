// Files written whole: the directories that lead to a file, a new file beside it, and replacing
// a file so that a reader sees the old one or the new one, never half of one.
#pragma once

#include <cerrno>
#include <chrono>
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

// A new file beside `path` with a short random name no other file has (created exclusively,
// never through a link planted there, so a 254-byte file name still works); -1 with errno set
// when none can be made.
inline int qv_create_beside(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = qv_directory_prefix(path) + ".vt" + qv_os::random_letters(6);
    const int fd = qv_os::create_exclusive(name);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Removes the files qv_create_beside made beside `path` that are older than `seconds`: a writer
// killed between creating and renaming one leaves it, and no later write would take its name.
// A young one may be another writer's at work, so it stays.
inline void qv_remove_stale_beside(const std::string& path, double seconds = 60) {
  namespace fs = std::filesystem;
  const std::string prefix = qv_directory_prefix(path);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(prefix.empty() ? "." : prefix, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 9 || name.compare(0, 3, ".vt") != 0) continue;
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
                               3) != std::string::npos)
      continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const auto written = fs::last_write_time(it->path(), file_ec);
    if (file_ec || std::chrono::duration<double>(now - written).count() < seconds) continue;
    fs::remove(it->path(), file_ec);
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
