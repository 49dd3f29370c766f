// A terminal for the real program: a tmux server of its own (private socket, no status line)
// with one pane of a given size running a plain shell in a chosen environment, typed into with
// send-keys and read back with capture-pane.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

class TmuxPane {
 public:
  // The shell's whole environment is `env` (with HOME and PS1 "$ " unless given); TERM defaults
  // to tmux-256color.
  TmuxPane(int cols, int rows, std::map<std::string, std::string> env);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }
  // Key names as tmux knows them ("Down", "F5", "C-q", "q").
  bool keys(const std::vector<std::string>& names);
  // A command line typed into the shell, then Enter.
  bool type_line(const std::string& line);
  // What the pane shows, one line each (trailing blanks dropped); with `escapes`, with the
  // attribute and colour sequences of each cell.
  std::string capture(bool escapes = false);
  // Waits until the pane shows `text`; false after `seconds`.
  bool wait_for(const std::string& text, double seconds = 10);
  // Waits until two captures 200 ms apart agree and returns that capture.
  std::string settled(double seconds = 10);
  bool resize(int cols, int rows);
  // The process the shell runs in the foreground (its first child); -1 when there is none.
  pid_t foreground_child();
  // The directory of this pane's files (the socket, the shell's home).
  const TempDir& dir() const { return dir_; }

 private:
  std::string tmux(const std::vector<std::string>& args, bool* ok = nullptr);

  TempDir dir_;
  std::string socket_;
  bool started_ = false;
};
