// Fixture proc and sys trees as the DRM scan reads them: processes with their open files and
// the kernel's fdinfo texts, and DRM cards with their uevent and memory files.
#pragma once

#include <map>
#include <string>

class DrmTree {
 public:
  // Makes <root>/proc and <root>/sys/class/drm.
  explicit DrmTree(const std::string& root);

  const std::string& proc() const { return proc_; }
  const std::string& sys() const { return sys_; }

  // <proc>/<pid>/comm holds `comm` and a line end; the fd and fdinfo directories are made.
  void process(int pid, const std::string& comm);
  // fd/<fd> is a link to `target` (which need not exist), and fdinfo/<fd> holds `fdinfo`
  // unless it is null (a file closed between the two reads).
  void open_file(int pid, int fd, const std::string& target, const char* fdinfo);
  // <sys>/class/drm/card<n>/device/uevent and other files of that device directory, and the
  // card's render node renderD<128 + n>, whose device is the same.
  void card(int n, const std::string& uevent, const std::map<std::string, std::string>& files = {});
  // Any path under the root, made with its directories.
  void file(const std::string& relative, const std::string& text);

 private:
  std::string root_, proc_, sys_;
};

// An fdinfo text's first lines, as every file of the kernel has them.
inline const char* const kFdinfoHead = "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1073\n";
