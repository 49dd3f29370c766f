#include "drm_tree.h"

#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

namespace fs = std::filesystem;

DrmTree::DrmTree(const std::string& root)
    : root_(root), proc_(root + "/proc"), sys_(root + "/sys") {
  fs::create_directories(proc_);
  fs::create_directories(sys_ + "/class/drm");
}

void DrmTree::process(int pid, const std::string& comm) {
  const std::string dir = proc_ + "/" + std::to_string(pid);
  fs::create_directories(dir + "/fd");
  fs::create_directories(dir + "/fdinfo");
  write_file(dir + "/comm", comm + "\n");
}

void DrmTree::open_file(int pid, int fd, const std::string& target, const char* fdinfo) {
  const std::string dir = proc_ + "/" + std::to_string(pid);
  const std::string name = std::to_string(fd);
  (void)!symlink(target.c_str(), (dir + "/fd/" + name).c_str());
  if (fdinfo) write_file(dir + "/fdinfo/" + name, fdinfo);
}

void DrmTree::card(int n, const std::string& uevent,
                   const std::map<std::string, std::string>& files) {
  const std::string dir = sys_ + "/class/drm/card" + std::to_string(n) + "/device";
  fs::create_directories(dir);
  write_file(dir + "/uevent", uevent);
  for (const auto& f : files) write_file(dir + "/" + f.first, f.second);
  // The render node shares the card's device directory, as the kernel links them.
  const std::string render = sys_ + "/class/drm/renderD" + std::to_string(128 + n);
  fs::create_directories(render);
  fs::create_symlink("../card" + std::to_string(n) + "/device", render + "/device");
}

void DrmTree::file(const std::string& relative, const std::string& text) {
  const fs::path path = fs::path(root_) / relative;
  fs::create_directories(path.parent_path());
  write_file(path.string(), text);
}
