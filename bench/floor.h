// The floors the benchmarks compare against: the least a program can do to look at what the
// snapshot looks at, written as plainly as C allows. Each is also a program of its own
// (bench/floor_main.cpp), so that a whole run of vramtally can be set beside a whole run of it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

// Calls `visit(root, name)` for each process directory under `proc`, `root` being `proc` open.
template <class Visit>
void floor_each_process(const char* proc, Visit visit) {
  const int root = open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = root >= 0 ? opendir(proc) : nullptr;
  if (!listing) {
    if (root >= 0) close(root);
    return;
  }
  while (dirent* e = readdir(listing))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') visit(root, e->d_name);
  closedir(listing);
  close(root);
}

// Every process's fd directory under `proc` listed and each link read; the links read.
inline size_t floor_walk(const char* proc) {
  size_t links = 0;
  floor_each_process(proc, [&links](int root, const char* pid) {
    char path[300], target[64];
    std::snprintf(path, sizeof path, "%s/fd", pid);
    const int fd_dir = openat(root, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return;
    DIR* fds = fdopendir(fd_dir);
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      if (readlinkat(fd_dir, f->d_name, target, sizeof target) > 0) ++links;
    }
    closedir(fds);
  });
  return links;
}

// Every process's comm and cmdline under `proc` read, one open and read each; the bytes read.
// With `needed`, the files the program reads for a shown row in their place: stat (name, owner
// and host figures), cmdline and cgroup.
inline size_t floor_read(const char* proc, bool needed = false) {
  size_t bytes = 0;
  floor_each_process(proc, [&bytes, needed](int root, const char* pid) {
    const std::initializer_list<const char*> two = {"comm", "cmdline"};
    const std::initializer_list<const char*> row = {"stat", "cmdline", "cgroup"};
    for (const char* file : needed ? row : two) {
      char path[300], text[4096];
      std::snprintf(path, sizeof path, "%s/%s", pid, file);
      const int fd = openat(root, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = read(fd, text, sizeof text);
      if (n > 0) bytes += size_t(n);
      close(fd);
    }
  });
  return bytes;
}
