// A child of the test that waits to be ended, as the process a user ends from a view.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// A child that waits to be ended; `ignore_term` makes it ignore SIGTERM. Reaped (killed first
// when it still runs) with the object.
class EndableChild {
 public:
  explicit EndableChild(bool ignore_term = false) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own pipe end: another's (a tmux client's output) would wait on this child.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1]) close(fd);
      prctl(PR_SET_NAME, ignore_term ? "stubborn" : "worker");
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      char c = 'x';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
  }
  ~EndableChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }
  // How it ended: the signal, or 0 while it runs.
  int ended_by() {
    if (signal_ == 0 && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        pid_ = -1;
      }
    }
    return signal_;
  }

 private:
  void reap() {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int signal_ = 0;
};
