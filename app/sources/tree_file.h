// The files of a proc or sys tree. --procfs and --sysfs may name a made-up tree, which can hold
// anything in a file's place: each file is opened without waiting (a FIFO), read only when it
// is a regular file (as every file the kernel prints is), and never past a bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Opens <dir>/<path> to read (`dir` an open directory, or AT_FDCWD for a path of its own); -1
// with errno set, EINVAL for anything but a regular file. `owner`, when given, gets its owner.
int open_tree_file(int dir, const char* path, uid_t* owner = nullptr);

// Up to `size` bytes of the file with one read, as the kernel answers a small file whole; the
// length, or -1 with errno set.
long read_tree_file(int dir, const char* path, char* buffer, size_t size, uid_t* owner = nullptr);

// The file in as many reads as it takes, up to `bound` bytes; false when it cannot be read.
// `cut` says the bound ended it.
bool read_tree_text(int dir, const char* path, size_t bound, std::string& text, bool& cut);
