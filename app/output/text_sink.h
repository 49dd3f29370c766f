// Text that leaves in pieces: appended to a buffer that is written out whenever it passes a
// chunk (a file), or kept whole (a string). A document of 50,000 rows then never sits in memory
// whole, nor in a string that grew by doubling.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>

class TextSink {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;

  explicit TextSink(std::string& whole) : out_(whole) {}
  explicit TextSink(FILE* to) : out_(own_), to_(to) { own_.reserve(kChunkBytes + 4096); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  std::string& out() { return out_; }
  // After a row: the buffer goes out once it holds a chunk.
  void row_done() {
    if (to_ && out_.size() >= kChunkBytes) write_out();
  }
  // Writes the rest and flushes; false (errno set) when some write failed.
  bool finish() {
    if (!to_) return true;
    write_out();
    if (std::fflush(to_) != 0) ok_ = false;
    return ok_;
  }

 private:
  void write_out() {
    if (ok_ && std::fwrite(out_.data(), 1, out_.size(), to_) != out_.size()) ok_ = false;
    out_.clear();
  }

  std::string own_;
  std::string& out_;
  FILE* to_ = nullptr;
  bool ok_ = true;
};
