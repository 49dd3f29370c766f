// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;
  // Names of the entries directly inside, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool write_file(const std::string& path, const std::string& bytes);
// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);
