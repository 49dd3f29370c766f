// The real vramtally without any display, and a real JSON reader for what it prints.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "tool_lines.h"

// DISPLAY unset, the stand-in tool first on PATH (unless `tool_dir` is empty), answering with the
// lines of `lines_file` (none when empty).
inline ChildProcess::Options no_display_options(const std::string& lines_file = "",
                                                const std::string& tool_dir = kStandInToolDir) {
  ChildProcess::Options options;
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
  const char* path = std::getenv("PATH");
  options.env["PATH"] = tool_dir.empty() ? std::string("/nonexistent")
                                         : tool_dir + ":" + (path ? path : "/usr/bin:/bin");
  if (!lines_file.empty()) options.env["SMI_STANDIN_LINES"] = lines_file;
  return options;
}

inline std::vector<std::string> vramtally_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VRAMTALLY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline RunResult run_vramtally(const std::vector<std::string>& args,
                               const ChildProcess::Options& options, double seconds = 20) {
  return run_command(vramtally_argv(args), options, seconds);
}

// The names in a directory, sorted.
inline std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// jq's compact output of `filter` applied to the JSON text `json`; ok is false when jq refused
// the input (not JSON) or the filter failed.
struct JqResult {
  bool ok = false;
  std::string out, err;
};
inline JqResult jq(const std::string& filter, const std::string& json) {
  TempDir dir;
  write_file(dir.file("in.json"), json);
  RunResult r = run_command({"jq", "-c", filter, dir.file("in.json")}, {}, 20);
  JqResult result;
  result.ok = r.finished && r.exit_code == 0;
  result.out = r.out;
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  result.err = r.err;
  return result;
}

// `promtool check metrics` on a file; the empty string when it passes, else what it said.
inline std::string promtool_check(const std::string& file) {
  RunResult r = run_command({"sh", "-c", "promtool check metrics < \"$0\" 2>&1", file}, {}, 20);
  if (r.finished && r.exit_code == 0) return "";
  return "promtool: exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}
