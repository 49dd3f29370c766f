#include "sources/tree_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int open_tree_file(int dir, const char* path, uid_t* owner) {
  const int fd = openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (owner) *owner = st.st_uid;
  return fd;
}

long read_tree_file(int dir, const char* path, char* buffer, size_t size, uid_t* owner) {
  const int fd = open_tree_file(dir, path, owner);
  if (fd < 0) return -1;
  ssize_t got;
  do got = read(fd, buffer, size);
  while (got < 0 && errno == EINTR);
  const int saved = errno;
  close(fd);
  errno = saved;
  return long(got);
}

bool read_tree_text(int dir, const char* path, size_t bound, std::string& text, bool& cut) {
  text.clear();
  cut = false;
  const int fd = open_tree_file(dir, path);
  if (fd < 0) return false;
  // A proc file says it is empty and a sysfs file 4096 bytes: the size tells nothing, so the
  // text grows read by read. The kernel answers as much as is asked, so a read that leaves room
  // was the end, with no further read to see it.
  size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used == text.size()) {
      if (used >= bound) {
        // One byte more tells whether the bound cut anything.
        char extra;
        ssize_t n;
        do n = read(fd, &extra, 1);
        while (n < 0 && errno == EINTR);
        cut = n > 0;
        break;
      }
      text.resize(std::min(bound, std::max<size_t>(2 * text.size(), 4096)));
    }
    const size_t room = text.size() - used;
    const ssize_t n = read(fd, &text[used], room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    used += size_t(n);
    if (size_t(n) < room) break;
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  text.resize(ok ? used : 0);
  return ok;
}
