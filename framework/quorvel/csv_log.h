// Appends timestamped rows of values to a CSV file.
//
// Header "timestamp,app,event,<field>,...", then one row per line: UTC time
// (2024-05-01T12:00:00Z), the application, the event ("sample" or "shutdown") and one cell per
// field. No quoting. An existing file is appended to only when its first line is this header, so
// one file never mixes two layouts; it is never truncated.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "png.h"

// "%Y-%m-%dT%H:%M:%SZ" of `t` in UTC, whatever the local time zone.
inline std::string qv_utc_timestamp(std::time_t t) {
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Not thread-safe: the callers serialise every log and close.
struct QvCsvLogger {
  FILE* file = nullptr;
  std::string app;
  std::vector<std::string> fields;
  bool closed = true;

  QvCsvLogger() = default;
  QvCsvLogger(const QvCsvLogger&) = delete;
  QvCsvLogger& operator=(const QvCsvLogger&) = delete;
  ~QvCsvLogger() { close(); }

  std::string header() const {
    std::string h = "timestamp,app,event";
    for (const std::string& f : fields) h += "," + f;
    return h;
  }

  bool open(const std::string& path, const std::string& app_name,
            const std::vector<std::string>& field_names, std::string& error) {
    app = app_name;
    fields = field_names;
    qv_make_parent_dirs(path);

    bool has_header = false;
    bool ends_mid_line = false;  // a header or row cut short: our rows must start on a new line
    if (FILE* existing = std::fopen(path.c_str(), "rb")) {
      char line[4096];
      if (std::fgets(line, sizeof line, existing)) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (line != header()) {
          error = "logging file " + path + " exists with different header '" + line +
                  "', expected '" + header() + "'; refusing to append/truncate";
          std::fclose(existing);
          return false;
        }
        has_header = true;
        ends_mid_line = std::fseek(existing, -1, SEEK_END) == 0 && std::fgetc(existing) != '\n';
      }
      std::fclose(existing);
    }

    file = std::fopen(path.c_str(), "a");
    if (!file) {
      error = "cannot open logging file " + path + ": " + std::strerror(errno);
      return false;
    }
    closed = false;
    if (!has_header) {
      std::fprintf(file, "%s\n", header().c_str());
      std::fflush(file);
    } else if (ends_mid_line) {
      std::fputc('\n', file);
      std::fflush(file);
    }
    return true;
  }

  void log(const std::vector<std::string>& values, const char* event) {
    if (!file) return;
    std::string row = qv_utc_timestamp(std::time(nullptr)) + "," + app + "," + event;
    for (size_t i = 0; i < fields.size(); ++i) row += "," + (i < values.size() ? values[i] : "");
    std::fprintf(file, "%s\n", row.c_str());
    std::fflush(file);
  }

  void close() {
    if (!file || closed) return;
    log({}, "shutdown");
    std::fclose(file);
    file = nullptr;
    closed = true;
  }
};
