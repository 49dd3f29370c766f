// Linux only: the terminal's modes, its signals and curses.
#include "terminal/terminal_session.h"

// Functions, not macros: curses would otherwise rename members such as TableView::scroll.
#define NCURSES_NOMACROS
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

// What the signal handlers reach: set up once before the handlers are installed, and only read
// by them (async-signal-safe: write, tcsetattr, sigaction, raise).
struct SignalState {
  int pipe[2] = {-1, -1};
  termios shell_modes{};
  bool have_modes = false;
  char reset[256] = {};  // what leaves the full screen: attributes, cursor, keypad, mouse, screen
  size_t reset_length = 0;
  volatile sig_atomic_t restored = 1;
  struct sigaction before[NSIG] = {};
};
SignalState& signal_state() {
  static SignalState state;
  return state;
}

constexpr char kStopByte = 's', kResizeByte = 'w';
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// SIGQUIT (Ctrl+\) keeps its meaning, a quit with a core, but not the raw terminal.
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};

void on_stop_or_resize(int sig) {
  const int saved_errno = errno;
  const char byte = sig == SIGWINCH ? kResizeByte : kStopByte;
  (void)!write(signal_state().pipe[1], &byte, 1);  // a full pipe already holds a wake-up
  errno = saved_errno;
}

void restore_from_signal() {
  SignalState& s = signal_state();
  if (s.restored) return;
  s.restored = 1;
  if (s.reset_length > 0) (void)!write(STDOUT_FILENO, s.reset, s.reset_length);
  if (s.have_modes) tcsetattr(STDIN_FILENO, TCSADRAIN, &s.shell_modes);
}

// Restores the terminal, then lets the signal do what it did before (the default: end with a
// core; or the sanitizer's report), raised again after this handler returns.
void on_crash(int sig) {
  restore_from_signal();
  sigaction(sig, &signal_state().before[sig], nullptr);
  raise(sig);
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll ends at once with EINTR, the pipe says why
  sigaction(sig, &action, &signal_state().before[sig]);
}

void append_capability(SignalState& s, const char* name) {
  const char* value = tigetstr(const_cast<char*>(name));
  if (!value || value == reinterpret_cast<const char*>(-1)) return;
  const size_t n = std::strlen(value);
  if (s.reset_length + n >= sizeof s.reset) return;
  std::memcpy(s.reset + s.reset_length, value, n);
  s.reset_length += n;
}

// The sequences endwin would send, gathered while curses can still be asked.
void gather_reset_sequence(bool mouse) {
  SignalState& s = signal_state();
  s.reset_length = 0;
  if (mouse) {
    const char off[] = "\033[?1006l\033[?1002l\033[?1000l";
    std::memcpy(s.reset, off, sizeof off - 1);
    s.reset_length = sizeof off - 1;
  }
  for (const char* name : {"sgr0", "cnorm", "rmkx", "rmcup"}) append_capability(s, name);
}

bool make_wake_fd(int& epoll_fd) {
  SignalState& s = signal_state();
  if (s.pipe[0] < 0 && pipe2(s.pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return false;
  // One descriptor that is readable when either is: the tool's wait watches only one.
  for (int fd : {STDIN_FILENO, s.pipe[0]}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  }
  return true;
}

}  // namespace

bool TerminalSession::start(const QvTheme* theme, std::string& error) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    error = "the terminal interface needs a terminal on standard input and output";
    return false;
  }
  // Only the character type: numbers keep their C form ("11.00 GiB") whatever the locale.
  std::setlocale(LC_CTYPE, "");
  charset_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? TerminalCharset::utf8
                                                             : TerminalCharset::ascii;
  SignalState& s = signal_state();
  s.have_modes = tcgetattr(STDIN_FILENO, &s.shell_modes) == 0;
  if (!make_wake_fd(wake_fd_)) {
    error = std::string("cannot watch the terminal: ") + std::strerror(errno);
    return false;
  }
  const char* term = std::getenv("TERM");
  if (!term || !*term) {
    error = "the terminal interface needs TERM, the terminal's type";
    return false;
  }
  // Installed before curses starts, so that curses keeps its hands off SIGWINCH, SIGINT and
  // SIGTERM and the pipe hears of them.
  for (int sig : kStopSignals) install(sig, on_stop_or_resize);
  install(SIGWINCH, on_stop_or_resize);
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) {
    error = "the terminal type '" + terminal_safe(term, TerminalCharset::ascii) + "' is not known";
    return false;
  }
  set_term(screen);
  started_ = true;
  s.restored = 0;
  for (int sig : kCrashSignals) install(sig, on_crash);

  cbreak();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  // Ctrl+Q is a key here, not the terminal's flow control.
  termios modes{};
  if (tcgetattr(STDIN_FILENO, &modes) == 0) {
    modes.c_iflag &= ~tcflag_t(IXON);
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    def_prog_mode();
  }
  mouseinterval(0);  // a press is reported at once, not after waiting for a click
  const bool mouse =
      mousemask(BUTTON1_PRESSED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr) != 0 && has_mouse();
  set_up_colours(theme);
  gather_reset_sequence(mouse);
  return true;
}

void TerminalSession::set_up_colours(const QvTheme* theme) {
  const bool colours = has_colors() && start_color() == OK;
  if (colours) use_default_colors();
  depth_ = colour_depth(colours ? COLORS : 0, colours && tigetflag(const_cast<char*>("RGB")) > 0,
                        std::getenv("NO_COLOR"));
  const Palette palette = palette_for(theme, depth_);
  for (int role = 0; role < kPaintRoleCount; ++role) {
    const Paint& p = palette[size_t(role)];
    attr_t attr = A_NORMAL;
    if (depth_ != ColourDepth::none && init_extended_pair(role + 1, p.fg, p.bg) == OK)
      attr |= COLOR_PAIR(role + 1);
    if (p.bold) attr |= A_BOLD;
    if (p.reverse) attr |= A_REVERSE;
    attrs_[role] = attr;
  }
  bkgdset(' ' | (attrs_[kPaintNormal] & A_COLOR));
}

void TerminalSession::restore() {
  if (!started_) return;
  started_ = false;
  SignalState& s = signal_state();
  s.restored = 1;
  mousemask(0, nullptr);
  endwin();
  if (s.have_modes) tcsetattr(STDIN_FILENO, TCSADRAIN, &s.shell_modes);
  std::fflush(stdout);
}

TerminalSession::Signals TerminalSession::take_signals() {
  Signals signals;
  char bytes[64];
  ssize_t n;
  while ((n = read(signal_state().pipe[0], bytes, sizeof bytes)) > 0)
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kStopByte) signals.stop = true;
      if (bytes[i] == kResizeByte) signals.resize = true;
    }
  // A terminal that is not this process's controlling one sends no SIGHUP when it goes away: its
  // hang-up leaves standard input readable for ever, with nothing to read.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)))
    signals.stop = true;
  return signals;
}

void TerminalSession::follow_resize() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
    resize_term(size.ws_row, size.ws_col);
  clearok(curscr, TRUE);  // what the terminal shows after its own reflow is not known
}
