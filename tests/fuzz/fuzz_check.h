// What every fuzz target shares: a check that names the broken property, and quiet stdio.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

// A property that fails is a finding: say which one, then crash so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// Sends standard output and error to /dev/null for its lifetime, so the code under test may
// print its help and errors on every run without flooding libFuzzer's own report.
class QuietStdio {
 public:
  QuietStdio() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~QuietStdio() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
  }
  QuietStdio(const QuietStdio&) = delete;
  QuietStdio& operator=(const QuietStdio&) = delete;

 private:
  int saved_out_, saved_err_;
};

// Reads an input a byte at a time; past the end every byte is 0.
struct FuzzBytes {
  const unsigned char* data;
  size_t size, at = 0;
  bool done() const { return at >= size; }
  unsigned char next() { return at < size ? data[at++] : 0; }
};
