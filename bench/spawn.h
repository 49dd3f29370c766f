// Whole programs started and waited for, as the benchmarks time them: the environment of a run,
// and one run with its exit status and peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// The environment of a run: DISPLAY removed, PATH and `extra` ("NAME=value") set in place of
// what this process has.
inline std::vector<std::string> run_environment(const std::string& path,
                                                const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = name == "DISPLAY=" || name == "PATH=";
    for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.push_back("PATH=" + path);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `argv` with standard output on `out` and standard error on /dev/null, and waits for
// it; its exit status, -1 when it could not start or was killed.
inline int spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const char* out = "/dev/null") {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data()) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one run cost: its exit status (-1 as spawn_and_wait gives it), CPU time (user and
// system) and peak resident memory.
struct RunCost {
  int status = -1;
  double cpu_ms = 0;
  double peak_mib = 0;
};

inline RunCost spawn_and_measure(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  RunCost cost;
  pid_t pid = -1;
  int status = -1;
  rusage usage{};
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data()) == 0 &&
      wait4(pid, &status, 0, &usage) == pid) {
    cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    cost.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    cost.peak_mib = usage.ru_maxrss / 1024.0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return cost;
}
