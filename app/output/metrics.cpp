#include "output/metrics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <quorvel/png.h>

#include "output/output.h"
#include "output/utf8.h"

namespace {

// [SECTION] Files: the few calls that differ between the platforms.

int create_exclusive(const std::string& path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // 0666 less the umask: the collector usually runs as another user and must read the file.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

bool write_all(int fd, const std::string& bytes) {
  errno = 0;
  size_t done = 0;
  while (done < bytes.size()) {
#ifdef _WIN32
    int n = _write(fd, bytes.data() + done, unsigned(bytes.size() - done));
#else
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

int close_file(int fd) {
#ifdef _WIN32
  return _close(fd);
#else
  return close(fd);
#endif
}

unsigned long process_number() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

std::string directory_of(const std::string& path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.rfind('/');  // a backslash is part of a name here
#endif
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// A new file in `directory` with a name no other file has; -1 with `error` when none can be made.
int create_temporary(const std::string& directory, std::string& name, std::string& error) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned long counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long seed = std::chrono::steady_clock::now().time_since_epoch().count() ^
                              (static_cast<unsigned long long>(process_number()) << 32) ^
                              (++counter * 0x9e3779b97f4a7c15ull);
    std::string leaf = ".vt";
    for (int k = 0; k < 6; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      leaf += kLetters[(seed >> 33) % 62];
    }
    name = directory + "/" + leaf;
    const int fd = create_exclusive(name);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      error = "cannot create a file in " + directory + ": " + std::strerror(errno);
      return -1;
    }
  }
  error = "cannot create a file in " + directory + ": every name tried exists";
  return -1;
}

// [SECTION] The text format.

void append_help_type(std::string& out, const char* name, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

// One sample: name{labels} value. `labels` holds name="value" pairs, already escaped.
void append_sample(std::string& out, const char* name, const std::string& labels,
                   unsigned long long value) {
  out += name;
  if (!labels.empty()) out += '{' + labels + '}';
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void add_label(std::string& labels, const char* name, const std::string& value) {
  if (!labels.empty()) labels += ',';
  labels += name;
  labels += '=';
  metrics_append_label_value(labels, value);
}

std::string gpu_labels(const GpuDevice& device) {
  std::string labels;
  add_label(labels, "gpu", std::to_string(device.index));
  add_label(labels, "name", device.name);
  add_label(labels, "driver", device.driver);
  return labels;
}

}  // namespace

void metrics_append_label_value(std::string& out, const std::string& value) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const size_t n = value.size();
  for (size_t i = 0; i < n;) {
    size_t bad = 1;
    const size_t length = utf8_char_length(p + i, n - i, bad);
    if (length == 0) {
      out += kReplacementCharacter;
      i += bad;
      continue;
    }
    const char c = value[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.append(value, i, length);
    i += length;
  }
  out += '"';
}

std::string snapshot_metrics(const Snapshot& snapshot, long top) {
  std::string out;
  out.reserve(256 + snapshot.rows.size() * 128);

  append_help_type(out, "vramtally_process_gpu_memory_bytes",
                   "GPU memory held by a process, in bytes (the processes with the most).");
  // The same labels twice would make the collector refuse the whole file: such rows are summed,
  // in the order of their first appearance.
  std::map<std::tuple<int, int32_t, ProcessKind>, size_t> seen;
  std::vector<std::pair<std::string, unsigned long long>> samples;
  const size_t shown = std::min(snapshot.rows.size(), size_t(std::max(top, 0L)));
  for (size_t i = 0; i < shown; ++i) {
    const VramUser& row = snapshot.rows[i];
    if (!row.mem_bytes) continue;
    const int gpu = row.gpu >= 0 ? row.gpu : -1;
    auto [at, fresh] = seen.emplace(std::make_tuple(gpu, row.pid, row.kind), samples.size());
    if (!fresh) {
      samples[at->second].second += *row.mem_bytes;
      continue;
    }
    std::string labels;
    if (gpu >= 0) add_label(labels, "gpu", std::to_string(gpu));
    add_label(labels, "pid", std::to_string(row.pid));
    add_label(labels, "user", row.user);
    add_label(labels, "name", row.comm);
    add_label(labels, "kind", kind_name(row, snapshot.devices));
    samples.emplace_back(std::move(labels), *row.mem_bytes);
  }
  for (const auto& [labels, bytes] : samples)
    append_sample(out, "vramtally_process_gpu_memory_bytes", labels, bytes);

  append_help_type(out, "vramtally_gpu_memory_total_bytes", "Memory of the GPU, in bytes.");
  for (const GpuDevice& device : snapshot.devices)
    if (device.memory_total_bytes)
      append_sample(out, "vramtally_gpu_memory_total_bytes", gpu_labels(device),
                    *device.memory_total_bytes);

  append_help_type(out, "vramtally_gpu_memory_used_bytes",
                   "Memory of the GPU in use, in bytes, as its driver counts it.");
  for (const GpuDevice& device : snapshot.devices)
    if (device.memory_used_bytes)
      append_sample(out, "vramtally_gpu_memory_used_bytes", gpu_labels(device),
                    *device.memory_used_bytes);

  // Every process counts here, not only the top ones; rows without a known device go into one
  // series without a gpu label.
  append_help_type(out, "vramtally_gpu_processes", "Processes that hold memory of the GPU.");
  std::vector<unsigned long long> per_device(snapshot.devices.size(), 0);
  unsigned long long without_device = 0;
  for (const VramUser& row : snapshot.rows) {
    if (row.gpu >= 0 && size_t(row.gpu) < per_device.size())
      ++per_device[size_t(row.gpu)];
    else
      ++without_device;
  }
  for (size_t i = 0; i < snapshot.devices.size(); ++i) {
    std::string labels;
    add_label(labels, "gpu", std::to_string(snapshot.devices[i].index));
    append_sample(out, "vramtally_gpu_processes", labels, per_device[i]);
  }
  if (without_device > 0 || snapshot.devices.empty())
    append_sample(out, "vramtally_gpu_processes", "", without_device);

  append_help_type(out, "vramtally_snapshot_ok",
                   "1 when a source of GPU processes answered the last snapshot, else 0.");
  append_sample(out, "vramtally_snapshot_ok", "", snapshot.answered ? 1 : 0);
  return out;
}

bool metrics_path_usable(const std::string& path, std::string& error) {
  qv_make_parent_dirs(path);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    error = "metrics file " + path + " is not a regular file";
    return false;
  }
  std::string temporary, reason;
  const int fd = create_temporary(directory_of(path), temporary, reason);
  if (fd < 0) {
    error = "cannot write metrics file " + path + ": " + reason;
    return false;
  }
  close_file(fd);
  std::remove(temporary.c_str());
  return true;
}

bool replace_file(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temporary, reason;
  const int fd = create_temporary(directory_of(path), temporary, reason);
  if (fd < 0) {
    error = "cannot write " + path + ": " + reason;
    return false;
  }
  int failure = 0;
  if (!write_all(fd, bytes)) failure = errno ? errno : EIO;
  if (close_file(fd) != 0 && !failure) failure = errno;
  std::error_code ec;
  if (!failure) std::filesystem::rename(temporary, path, ec);
  if (failure || ec) {
    error = "cannot write " + path + ": " + (ec ? ec.message() : std::strerror(failure));
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}
