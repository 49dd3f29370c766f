#include "sources/pci_ids.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace {

bool hex4(const std::string& text, size_t at) {
  if (at + 4 > text.size()) return false;
  for (size_t i = at; i < at + 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "1002:73BF" as the database writes its two halves: "1002" and "73bf".
bool split_id(const std::string& pci_id, std::string& vendor, std::string& device) {
  if (pci_id.size() != 9 || pci_id[4] != ':' || !hex4(pci_id, 0) || !hex4(pci_id, 5)) return false;
  vendor = lower(pci_id.substr(0, 4));
  device = lower(pci_id.substr(5, 4));
  return true;
}

// The database's lines: "vvvv  Vendor" at the margin, "\tdddd  Device" under it, subsystems
// with two tabs, comments with '#'.
class Finder {
 public:
  Finder(std::string vendor, std::string device)
      : vendor_(std::move(vendor)), device_(std::move(device)) {}
  // False once the answer is known (found, or the vendor's devices are past).
  bool line(const std::string& text) {
    if (text.empty() || text[0] == '#') return true;
    if (text[0] != '\t') {
      if (in_vendor_) return false;
      in_vendor_ = text.compare(0, 4, vendor_) == 0 && text.size() > 4 && text[4] == ' ';
      return true;
    }
    if (!in_vendor_ || text.size() < 7 || text[1] == '\t') return true;
    if (text.compare(1, 4, device_) != 0 || text[5] != ' ') return true;
    size_t at = 5;
    while (at < text.size() && text[at] == ' ') ++at;
    name_ = text.substr(at);
    while (!name_.empty() && (name_.back() == '\r' || name_.back() == ' ')) name_.pop_back();
    return false;
  }
  const std::string& name() const { return name_; }

 private:
  std::string vendor_, device_, name_;
  bool in_vendor_ = false;
};

}  // namespace

std::string pci_device_name_in(const std::string& text, const std::string& pci_id) {
  std::string vendor, device;
  if (!split_id(pci_id, vendor, device)) return "";
  Finder finder(vendor, device);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (!finder.line(text.substr(at, end - at))) break;
    at = end + 1;
  }
  return finder.name();
}

std::string pci_device_name(const std::string& ids_path, const std::string& pci_id) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::string> known;
  std::lock_guard<std::mutex> lock(mu);
  const auto key = std::make_pair(ids_path, pci_id);
  if (auto found = known.find(key); found != known.end()) return found->second;
  std::string vendor, device;
  std::string& name = known[key];
  if (!split_id(pci_id, vendor, device)) return name;
  FILE* file = std::fopen(ids_path.c_str(), "r");
  if (!file) return name;
  Finder finder(vendor, device);
  char buffer[1024];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, file)) {
    line += buffer;
    if (line.back() != '\n' && !std::feof(file)) continue;  // a line longer than the buffer
    if (line.back() == '\n') line.pop_back();
    if (!finder.line(line)) break;
    line.clear();
  }
  std::fclose(file);
  name = finder.name();
  return name;
}
