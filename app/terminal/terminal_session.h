// The terminal for the whole run, as one object: the full screen set up (modes, keys, mouse,
// colours mapped from the theme), the signals that stop or resize it turned into bytes on a pipe,
// and the terminal given back as it was on every way out: a quit, a stop signal (SIGINT,
// SIGTERM, SIGHUP, or the terminal hanging up) and a crash or SIGQUIT, whose handler only restores
// the modes and then lets the signal go on as before.
#pragma once

#include <string>

#include <quorvel/themes.h>

#include "terminal/palette.h"
#include "terminal/terminal_text.h"

class TerminalSession {
 public:
  TerminalSession() = default;
  ~TerminalSession() { restore(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Takes the terminal on standard input and output; false with a sentence in `error` when they
  // are not a terminal or its type is not known.
  bool start(const QvTheme* theme, std::string& error);
  // Leaves the full screen and puts the terminal's modes back; safe to call more than once.
  void restore();

  // Readable while a key or a signal waits: poll it, then call take_signals and read the keys.
  int wake_fd() const { return wake_fd_; }
  struct Signals {
    bool stop = false;    // SIGINT, SIGTERM, SIGHUP, or the terminal hung up
    bool resize = false;  // SIGWINCH
  };
  Signals take_signals();
  // Takes the terminal's new size after a SIGWINCH and repaints every cell on the next draw.
  void follow_resize();

  TerminalCharset charset() const { return charset_; }
  ColourDepth depth() const { return depth_; }
  // The curses attributes of a part of the screen.
  unsigned long paint(PaintRole role) const { return attrs_[role]; }

 private:
  void set_up_colours(const QvTheme* theme);

  bool started_ = false;
  int wake_fd_ = -1;
  TerminalCharset charset_ = TerminalCharset::ascii;
  ColourDepth depth_ = ColourDepth::none;
  unsigned long attrs_[kPaintRoleCount] = {};
};
