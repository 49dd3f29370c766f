// A live process with a name of the test's choosing (prctl PR_SET_NAME: at most 15 bytes), gone
// when this object is.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class NamedChild {
 public:
  explicit NamedChild(const char* name) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own pipe ends: another child's would keep that one waiting after its release.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready[1] && fd != hold[0]) close(fd);
      prctl(PR_SET_NAME, name);
      char c = 'x';
      if (write(ready[1], &c, 1) == 1) (void)!read(hold[0], &c, 1);  // until the parent lets go
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c;
    if (pid_ > 0 && read(ready[0], &c, 1) != 1) pid_ = -1;
    close(ready[0]);
    hold_ = hold[1];
  }
  ~NamedChild() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};
