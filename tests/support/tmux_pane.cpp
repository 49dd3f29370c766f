#include "tmux_pane.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "process.h"

namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TmuxPane::TmuxPane(int cols, int rows, std::map<std::string, std::string> env)
    : socket_(dir_.file("socket")) {
  write_file(dir_.file("tmux.conf"), "set -g status off\nset -g escape-time 10\n");
  env.emplace("HOME", dir_.path());
  env.emplace("PS1", "$ ");
  env.emplace("TERM", "tmux-256color");
  std::string shell = "exec env -i";
  for (const auto& [name, value] : env) shell += " " + quoted(name + "=" + value);
  shell += " /bin/sh";
  bool ok = false;
  tmux({"-f", dir_.file("tmux.conf"), "new-session", "-d", "-s", "t", "-x", std::to_string(cols),
        "-y", std::to_string(rows), shell},
       &ok);
  started_ = ok && wait_for("$", 10);
}

TmuxPane::~TmuxPane() { tmux({"kill-server"}); }

std::string TmuxPane::tmux(const std::vector<std::string>& args, bool* ok) {
  std::vector<std::string> argv = {"tmux", "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_command(argv, {}, 20);
  if (ok) *ok = r.finished && r.exit_code == 0;
  return r.out;
}

bool TmuxPane::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), names.begin(), names.end());
  bool ok = false;
  tmux(args, &ok);
  return ok;
}

bool TmuxPane::type_line(const std::string& line) {
  bool ok = false;
  tmux({"send-keys", "-t", "t", "-l", line}, &ok);
  return ok && keys({"Enter"});
}

std::string TmuxPane::capture(bool escapes) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
  if (escapes) args.push_back("-e");
  return tmux(args);
}

bool TmuxPane::wait_for(const std::string& text, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (capture().find(text) != std::string::npos) return true;
    pause_ms(50);
  }
  return false;
}

std::string TmuxPane::settled(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string last = capture();
  while (std::chrono::steady_clock::now() < end) {
    pause_ms(200);
    std::string now = capture();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// tmux gives the pane's terminal its new size (and the program its SIGWINCH) a little after
// redrawing the pane itself: the size is waited for, so that what follows sees the program's
// answer, not tmux's copy of the old screen.
bool TmuxPane::resize(int cols, int rows) {
  bool ok = false;
  tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)}, &ok);
  if (!ok) return false;
  std::string tty = tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"});
  tty = tty.substr(0, tty.find('\n'));
  const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) return false;
  winsize size{};
  for (int i = 0; i < 200; ++i) {
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col == cols && size.ws_row == rows) break;
    pause_ms(25);
  }
  close(fd);
  return size.ws_col == cols && size.ws_row == rows;
}

pid_t TmuxPane::foreground_child() {
  const std::string shell = tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"});
  const std::string pid = shell.substr(0, shell.find('\n'));
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  long child = -1;
  if (!(children >> child)) return -1;
  return pid_t(child);
}
