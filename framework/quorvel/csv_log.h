// Appends timestamped rows of values to a CSV file.
//
// Header "timestamp,app,event,<field>,...", then one row per line: UTC time
// (2024-05-01T12:00:00Z), the application, the event ("sample" or "shutdown") and one cell per
// field. No quoting; lines end with LF on every system. An existing file is appended to only
// when its first line is this header, so one file never mixes two layouts; it is never
// truncated beyond a row of its own that could not be written whole.
//
// An advisory lock (flock, LockFileEx) is held around the header check and around each row, so
// two programs logging into one file never both write the header or interleave their rows.
// A row that fails (a full disk, the file size limit) is cut back off, so the file holds only
// whole lines; the failure is said once on standard error, each later row is tried again, and
// the recovery is said too.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "files.h"
#include "options.h"
#include "os.h"

// "%Y-%m-%dT%H:%M:%SZ" of `t` in UTC, whatever the local time zone.
inline std::string qv_utc_timestamp(std::time_t t) {
  std::tm utc = qv_os::utc_time(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Not thread-safe: the callers serialise every log and close.
struct QvCsvLogger {
  int fd = -1;
  std::string path;
  std::string app;
  std::vector<std::string> fields;
  bool closed = true;
  bool failing = false;   // the last row could not be written
  FILE* report = stderr;  // where failures and recoveries are said

  QvCsvLogger() = default;
  QvCsvLogger(const QvCsvLogger&) = delete;
  QvCsvLogger& operator=(const QvCsvLogger&) = delete;
  ~QvCsvLogger() { close(); }

  std::string header() const {
    std::string h = "timestamp,app,event";
    for (const std::string& f : fields) h += "," + f;
    return h;
  }

  bool open(const std::string& file_path, const std::string& app_name,
            const std::vector<std::string>& field_names, std::string& error) {
    path = file_path;
    app = app_name;
    fields = field_names;
    qv_make_parent_dirs(path);

    fd = qv_os::open_append(path);
    if (fd < 0) {
      error = "cannot open logging file " + path + ": " + std::strerror(errno);
      return false;
    }
    const qv_os::FileKind kind = qv_os::fd_kind(fd);
    if (kind != qv_os::FileKind::regular) {
      error = "logging file " + path + " is " + qv_os::kind_name(kind) +
              ", not a regular file; refusing to log into it";
      drop();
      return false;
    }
    if (!qv_os::lock_file(fd)) {
      error = "cannot lock logging file " + path + ": " + std::strerror(errno);
      drop();
      return false;
    }
    const bool ok = check_or_write_header(error);
    qv_os::unlock_file(fd);
    if (!ok) {
      drop();
      return false;
    }
    closed = false;
    return true;
  }

  // Appends one row; false when it could not be written whole (then nothing of it stays).
  bool log(const std::vector<std::string>& values, const char* event) {
    if (fd < 0 || closed) return false;
    std::string row = qv_utc_timestamp(std::time(nullptr)) + "," + app + "," + event;
    for (size_t i = 0; i < fields.size(); ++i) row += "," + (i < values.size() ? values[i] : "");
    row += '\n';
    qv_os::lock_file(fd);
    const int64_t before = qv_os::fd_size(fd);
    // Another writer's torn row (or ours from a crash) must not swallow this one.
    char last = '\n';
    if (before > 0 && qv_os::read_at(fd, &last, 1, before - 1) == 1 && last != '\n')
      row.insert(row.begin(), '\n');
    const bool ok = qv_os::write_all(fd, row.data(), row.size());
    const int saved = errno;
    if (!ok && before >= 0) qv_os::truncate_fd(fd, before);
    qv_os::unlock_file(fd);
    if (!ok && !failing) {
      std::fprintf(report, "error: cannot write to logging file %s: %s; trying again at each row\n",
                   path.c_str(), std::strerror(saved));
      std::fflush(report);
    } else if (ok && failing) {
      std::fprintf(report, "logging file %s is written again\n", path.c_str());
      std::fflush(report);
    }
    failing = !ok;
    return ok;
  }

  void close() {
    if (fd < 0 || closed) return;
    log({}, "shutdown");
    drop();
    closed = true;
  }

 private:
  void drop() {
    if (fd >= 0) qv_os::close_fd(fd);
    fd = -1;
  }

  // Under the lock: an empty file gets the header; any other must start with exactly this
  // header as its whole first line (LF or CR LF), and is ended with a line end if it was cut.
  bool check_or_write_header(std::string& error) {
    const int64_t size = qv_os::fd_size(fd);
    std::string first;
    char chunk[4096];
    bool line_ended = false;
    for (int64_t at = 0; at < size && !line_ended && first.size() <= 4096;) {
      const long n = qv_os::read_at(fd, chunk, sizeof chunk, at);
      if (n <= 0) {
        error = "cannot read logging file " + path + ": " +
                (n < 0 ? std::strerror(errno) : "it ended early");
        return false;
      }
      for (long i = 0; i < n && !line_ended; ++i) {
        if (chunk[i] == '\n')
          line_ended = true;
        else
          first += chunk[i];
      }
      at += n;
    }
    if (!first.empty() && first.back() == '\r') first.pop_back();
    const std::string expected = header();
    if (size > 0 && first != expected) {
      error = "logging file " + path + " exists with different header '" +
              qv_printable(first.substr(0, 200)) + "', expected '" + expected +
              "'; refusing to append/truncate";
      return false;
    }
    std::string start;
    if (size == 0) {
      start = expected + "\n";
    } else {
      char last = '\n';
      if (qv_os::read_at(fd, &last, 1, size - 1) == 1 && last != '\n') start = "\n";
    }
    if (!start.empty() && !qv_os::write_all(fd, start.data(), start.size())) {
      const int saved = errno;
      qv_os::truncate_fd(fd, size);
      error = "cannot write to logging file " + path + ": " + std::strerror(saved);
      return false;
    }
    return true;
  }
};
