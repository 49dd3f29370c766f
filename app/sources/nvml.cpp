#include "sources/nvml.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_map>

#include "model.h"
#include "sources/nvml_library.h"
#include "sources/tool_query.h"

// The few parts of the NVML interface used here, declared from its published documentation:
// every function returns an nvmlReturn_t (an int-sized enum, 0 for success).
namespace {

using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;

constexpr nvmlReturn_t kSuccess = 0;
constexpr nvmlReturn_t kNotSupported = 3;
constexpr nvmlReturn_t kNoPermission = 4;
constexpr nvmlReturn_t kNotFound = 6;          // no such MIG device; no sample since the time asked
constexpr nvmlReturn_t kInsufficientSize = 7;  // *count now holds the entries needed
constexpr nvmlReturn_t kGpuIsLost = 15;
constexpr nvmlReturn_t kResetRequired = 16;

// usedGpuMemory when the driver cannot say (WDDM, some containers).
constexpr unsigned long long kValueNotAvailable = 0xFFFFFFFFFFFFFFFFull;
// gpuInstanceId and computeInstanceId of a process outside any MIG instance.
constexpr unsigned int kNoInstance = 0xFFFFFFFFu;

struct nvmlMemory_t {
  unsigned long long total, free, used;  // used counts the reserved memory too
};
// The v2 call tells the reserved memory apart; its version field is the struct's size with
// the version in the top byte.
struct nvmlMemory_v2_t {
  unsigned int version;
  unsigned long long total, reserved, free, used;
};
constexpr unsigned int kMemoryV2Version = unsigned(sizeof(nvmlMemory_v2_t)) | (2u << 24);

struct nvmlTemperature_v1_t {
  unsigned int version;
  int sensorType;  // 0: the GPU
  int temperature;
};
constexpr unsigned int kTemperatureV1Version = unsigned(sizeof(nvmlTemperature_v1_t)) | (1u << 24);

// The legacy "0000:01:00.0", domain, bus, device, the two PCI ids, then "00000000:01:00.0".
struct nvmlPciInfo_t {
  char busIdLegacy[16];
  unsigned int domain, bus, device, pciDeviceId, pciSubSystemId;
  char busId[32];
};

// The process entries begin alike in every version: unsigned int pid, then (at offset 8)
// unsigned long long usedGpuMemory; from _v2 on gpuInstanceId and computeInstanceId follow (at
// 16 and 20). They differ in what follows, so only in their length: 16 bytes unversioned, 24
// for _v2 and _v3, 32 for the _v3 of a few drivers (usedGpuCcProtectedMemory).
constexpr size_t kPidOffset = 0;
constexpr size_t kMemoryOffset = 8;
constexpr size_t kGpuInstanceOffset = 16;
constexpr size_t kComputeInstanceOffset = 20;
constexpr size_t kLongestEntry = 32;
// What a buffer is filled with before a list whose entry length the version does not tell: the
// part a 32-byte layout writes and a 24-byte one leaves tells them apart.
constexpr unsigned char kUnwritten = 0xA5;

using InitFn = nvmlReturn_t (*)();
using TextFn = nvmlReturn_t (*)(char*, unsigned int);
using CountFn = nvmlReturn_t (*)(unsigned int*);
using HandleFn = nvmlReturn_t (*)(unsigned int, nvmlDevice_t*);
using DeviceTextFn = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int);
using MemoryFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*);
using MemoryV2Fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_v2_t*);
using PciFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlPciInfo_t*);
using ProcessesFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*, void*);
// MIG: the mode (current, pending), the most instances a GPU can have, one instance's handle,
// and an instance's GPU and compute instance ids.
using MigModeFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*, unsigned int*);
using DeviceUintFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using MigHandleFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int, nvmlDevice_t*);
constexpr unsigned int kMigEnabled = 1;
constexpr unsigned kMaxMigDevices = 64;  // seven on the largest GPUs of today

// The optional calls of a GPU's activity; a library without one leaves its figure unknown.
struct nvmlUtilization_t {
  unsigned int gpu, memory;  // percent of the last sample period
};
using UtilizationFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*);
using TemperatureFn = nvmlReturn_t (*)(nvmlDevice_t, int, unsigned int*);  // sensor 0: the GPU
using TemperatureVFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlTemperature_v1_t*);
using MilliwattsFn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
// nvmlProcessUtilizationSample_t: unsigned int pid, unsigned long long timeStamp (in
// microseconds of the wall clock), then the SM, memory, encoder and decoder percentages.
struct nvmlProcessUtilizationSample_t {
  unsigned int pid;
  unsigned long long timeStamp;
  unsigned int smUtil, memUtil, encUtil, decUtil;
};
using ProcessUtilizationFn = nvmlReturn_t (*)(nvmlDevice_t, nvmlProcessUtilizationSample_t*,
                                              unsigned int*, unsigned long long);

// One process list as the library offers it: the newest symbol found, and its entry length
// (0: told by what the library writes).
struct ProcessList {
  ProcessesFn call = nullptr;
  size_t entry_size = 0;
  ProcessKind kind = ProcessKind::compute;
};

template <class Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(nvml_library_symbol(library, name));
}

struct Entry {
  uint32_t pid;
  std::optional<uint64_t> bytes;
  unsigned int gpu_instance = kNoInstance, compute_instance = kNoInstance;
};

std::string failure(const std::string& what, nvmlReturn_t rc) {
  return "the NVIDIA management library " + what + " (error " + std::to_string(rc) + ")";
}

// A device's failure in a few words: the common ones by name, any other with its code.
std::string device_failure(const std::string& what, nvmlReturn_t rc) {
  if (rc == kNoPermission) return "no permission";
  if (rc == kGpuIsLost) return "lost";
  if (rc == kResetRequired) return "needs a reset";
  return what + " (error " + std::to_string(rc) + ")";
}

// A text the library wrote into `buffer`, read only within it: a driver may leave no NUL.
std::string text_within(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// The entry length of a list read with entry_size 0: 32 where the library wrote past 24 bytes
// an entry.
size_t written_entry_size(const unsigned char* bytes, unsigned int count) {
  for (size_t at = size_t(count) * 24; at < size_t(count) * 32; ++at)
    if (bytes[at] != kUnwritten) return 32;
  return 24;
}

// Reads one list of one device. The first call asks for the count; the list can grow before
// the second, so that one gets room to spare, and a list that outgrew even that is asked
// again. A list this device does not offer is empty. False with the device's failure in a few
// words, and the library's code in `*rc`, when it errs.
bool read_list(const ProcessList& list, nvmlDevice_t device, std::vector<Entry>& out,
               std::string& error, nvmlReturn_t& rc) {
  unsigned int count = 0;
  rc = list.call(device, &count, nullptr);
  std::vector<uint64_t> buffer;  // 8-byte aligned, as the entries need
  for (int attempt = 0; rc == kInsufficientSize && attempt < 8; ++attempt) {
    if (count > kMaxNvmlProcesses) {
      error = "reports " + std::to_string(count) + " processes, more than a GPU can have";
      return false;
    }
    const unsigned int room = count + count / 4 + 8;
    // Sized for the longest entry whatever the version, so that a driver that writes longer
    // entries than its version promises cannot write past the end.
    buffer.assign(size_t(room) * kLongestEntry / sizeof(uint64_t), 0);
    if (list.entry_size == 0) std::memset(buffer.data(), kUnwritten, buffer.size() * 8);
    count = room;
    rc = list.call(device, &count, buffer.data());
    if (rc == kSuccess) count = std::min(count, room);
  }
  if (rc == kNotSupported) return true;
  if (rc == kInsufficientSize) {
    error = "its process list kept growing";
    return false;
  }
  if (rc != kSuccess) {
    error = device_failure("cannot list its processes", rc);
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  const size_t entry_size =
      list.entry_size || buffer.empty() ? list.entry_size : written_entry_size(bytes, count);
  for (unsigned int i = 0; i < count && !buffer.empty(); ++i) {
    const unsigned char* entry = bytes + size_t(i) * entry_size;
    unsigned int pid;
    unsigned long long used;
    std::memcpy(&pid, entry + kPidOffset, sizeof pid);
    std::memcpy(&used, entry + kMemoryOffset, sizeof used);
    if (pid == 0 || pid > unsigned(kMaxPid)) continue;  // no process has it
    Entry e{pid, std::nullopt};
    if (used != kValueNotAvailable) e.bytes = used;
    if (entry_size >= 24) {
      std::memcpy(&e.gpu_instance, entry + kGpuInstanceOffset, sizeof e.gpu_instance);
      std::memcpy(&e.compute_instance, entry + kComputeInstanceOffset, sizeof e.compute_instance);
    }
    out.push_back(e);
  }
  return true;
}

}  // namespace

struct NvmlSession::Api {
  InitFn init = nullptr;
  InitFn shutdown = nullptr;
  TextFn driver_version = nullptr;
  CountFn count = nullptr;
  HandleFn handle = nullptr;
  DeviceTextFn name = nullptr;
  DeviceTextFn uuid = nullptr;
  MemoryFn memory = nullptr;
  MemoryV2Fn memory_v2 = nullptr;
  PciFn pci = nullptr;
  MigModeFn mig_mode = nullptr;
  DeviceUintFn max_mig_devices = nullptr;
  MigHandleFn mig_handle = nullptr;
  DeviceUintFn gpu_instance_id = nullptr;
  DeviceUintFn compute_instance_id = nullptr;
  UtilizationFn utilization = nullptr;
  TemperatureFn temperature = nullptr;
  TemperatureVFn temperature_v = nullptr;
  MilliwattsFn power = nullptr;
  MilliwattsFn power_limit = nullptr;
  ProcessUtilizationFn process_utilization = nullptr;
  std::vector<ProcessList> lists;
};

NvmlSession::NvmlSession() : api_(std::make_shared<Api>()) {}

NvmlSession::~NvmlSession() = default;

bool NvmlSession::within_limit(std::function<void()> work, std::string& error, bool more_to_come) {
  if (!wedged_ && run_with_time_limit(kNvmlTimeLimitSeconds, std::move(work), more_to_come))
    return true;
  wedged_ = true;
  error = kNvmlTimeoutMessage;
  return false;
}

size_t nvml_v3_entry_size(const std::string& driver_version) {
  char* end = nullptr;
  const long major = std::strtol(driver_version.c_str(), &end, 10);
  if (*end != '.') return 24;
  if (major == 536 || major == 537) return 0;  // the branch's Windows numbers: no header of theirs
  if (major != 535) return 24;
  const long minor = std::strtol(end + 1, nullptr, 10);
  return minor >= 43 && minor <= 86 ? 32 : 24;
}

bool NvmlSession::open(std::string& error, bool* loaded) {
  void* library = nvml_library_open(error);
  if (loaded) *loaded = library != nullptr;
  return library && start(library, error);
}

bool NvmlSession::open_file(const std::string& path, std::string& error) {
  void* library = nvml_library_open_file(path, error);
  return library && start(library, error);
}

bool NvmlSession::start(void* library, std::string& error) {
  if (open_) close();
  if (wedged_) {
    error = kNvmlTimeoutMessage;
    return false;
  }
  api_ = std::make_shared<Api>();
  Api& api = *api_;
  api.init = symbol<InitFn>(library, "nvmlInit_v2");
  api.shutdown = symbol<InitFn>(library, "nvmlShutdown");
  api.count = symbol<CountFn>(library, "nvmlDeviceGetCount_v2");
  api.handle = symbol<HandleFn>(library, "nvmlDeviceGetHandleByIndex_v2");
  if (!api.init || !api.shutdown || !api.count || !api.handle) {
    error = "the NVIDIA management library lacks nvmlInit_v2 or the device calls";
    return false;
  }
  api.driver_version = symbol<TextFn>(library, "nvmlSystemGetDriverVersion");
  api.name = symbol<DeviceTextFn>(library, "nvmlDeviceGetName");
  api.uuid = symbol<DeviceTextFn>(library, "nvmlDeviceGetUUID");
  api.memory = symbol<MemoryFn>(library, "nvmlDeviceGetMemoryInfo");
  api.memory_v2 = symbol<MemoryV2Fn>(library, "nvmlDeviceGetMemoryInfo_v2");
  api.pci = symbol<PciFn>(library, "nvmlDeviceGetPciInfo_v3");
  api.mig_mode = symbol<MigModeFn>(library, "nvmlDeviceGetMigMode");
  api.max_mig_devices = symbol<DeviceUintFn>(library, "nvmlDeviceGetMaxMigDeviceCount");
  api.mig_handle = symbol<MigHandleFn>(library, "nvmlDeviceGetMigDeviceHandleByIndex");
  api.gpu_instance_id = symbol<DeviceUintFn>(library, "nvmlDeviceGetGpuInstanceId");
  api.compute_instance_id = symbol<DeviceUintFn>(library, "nvmlDeviceGetComputeInstanceId");
  api.utilization = symbol<UtilizationFn>(library, "nvmlDeviceGetUtilizationRates");
  api.temperature = symbol<TemperatureFn>(library, "nvmlDeviceGetTemperature");
  api.temperature_v = symbol<TemperatureVFn>(library, "nvmlDeviceGetTemperatureV");
  api.power = symbol<MilliwattsFn>(library, "nvmlDeviceGetPowerUsage");
  api.power_limit = symbol<MilliwattsFn>(library, "nvmlDeviceGetEnforcedPowerLimit");
  api.process_utilization =
      symbol<ProcessUtilizationFn>(library, "nvmlDeviceGetProcessUtilization");

  struct Started {
    nvmlReturn_t rc = -1;
    std::string version;
  };
  auto started = std::make_shared<Started>();
  const std::shared_ptr<Api> shared = api_;
  const bool answered = within_limit(
      [shared, started] {
        started->rc = shared->init();
        char version[96] = "";
        if (started->rc == kSuccess && shared->driver_version &&
            shared->driver_version(version, sizeof version) == kSuccess)
          started->version = text_within(version, sizeof version);
      },
      error, /*more_to_come=*/true);  // the first collection follows
  if (!answered) return false;
  if (started->rc != kSuccess) {
    error = failure("did not start", started->rc);
    return false;
  }
  open_ = true;
  driver_version_ = started->version;
  v3_entry_size_ = nvml_v3_entry_size(driver_version_);

  // Each list by its newest symbol: _v3, else _v2 (older drivers), else the first one.
  struct Names {
    const char* base;
    ProcessKind kind;
  } names[] = {{"nvmlDeviceGetComputeRunningProcesses", ProcessKind::compute},
               {"nvmlDeviceGetGraphicsRunningProcesses", ProcessKind::graphics},
               {"nvmlDeviceGetMPSComputeRunningProcesses", ProcessKind::compute}};
  for (const Names& n : names) {
    const std::string base = n.base;
    ProcessList list;
    list.kind = n.kind;
    if ((list.call = symbol<ProcessesFn>(library, (base + "_v3").c_str())))
      list.entry_size = v3_entry_size_;
    else if ((list.call = symbol<ProcessesFn>(library, (base + "_v2").c_str())))
      list.entry_size = 24;
    else if ((list.call = symbol<ProcessesFn>(library, n.base)))
      list.entry_size = 16;
    if (list.call) api.lists.push_back(list);
  }
  return true;
}

void NvmlSession::close() {
  if (!open_) return;
  open_ = false;
  if (!wedged_) api_->shutdown();  // a blocked call would block the shutdown too
}

namespace {

struct Collected {
  bool ok = false;
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  std::string error;
};

// The devices and rows of one snapshot, numbered from `first_index`.
void collect_now(const NvmlSession::Api& api, int first_index, Collected& out);

// How busy, warm and power-hungry the GPU is, as far as the library tells. Under MIG the
// library cannot tell the utilisation, which then stays unknown whatever it answers.
void read_device_activity(const NvmlSession::Api& api, nvmlDevice_t handle, bool mig,
                          GpuDevice& device) {
  nvmlUtilization_t rates{};
  if (!mig && api.utilization && api.utilization(handle, &rates) == kSuccess && rates.gpu <= 100)
    device.utilization_percent = rates.gpu;
  unsigned int value = 0;
  nvmlTemperature_v1_t reading{kTemperatureV1Version, 0, 0};
  if (api.temperature_v && api.temperature_v(handle, &reading) == kSuccess)
    device.temperature_celsius = std::max(0, reading.temperature);
  else if (api.temperature && api.temperature(handle, 0, &value) == kSuccess)
    device.temperature_celsius = value;
  if (api.power && api.power(handle, &value) == kSuccess) device.power_watts = value / 1000.0;
  if (api.power_limit && api.power_limit(handle, &value) == kSuccess && value > 0)
    device.power_limit_watts = value / 1000.0;
}

// Each process's newest sample of the last second: its engines in percent. False when the
// library has no samples to give (the call is missing or fails).
bool read_process_samples(const NvmlSession::Api& api, nvmlDevice_t handle,
                          std::map<uint32_t, std::vector<EngineBusy>>& out) {
  if (!api.process_utilization) return false;
  using namespace std::chrono;
  const unsigned long long now_us =
      (unsigned long long)duration_cast<microseconds>(system_clock::now().time_since_epoch())
          .count();
  const unsigned long long since = now_us - std::min(now_us, 1000000ull);
  unsigned int count = 0;
  nvmlReturn_t rc = api.process_utilization(handle, nullptr, &count, since);
  if (rc == kNotFound) return true;
  if (rc != kInsufficientSize && rc != kSuccess) return false;
  if (count > kMaxNvmlProcesses) return false;
  std::vector<nvmlProcessUtilizationSample_t> samples(size_t(count) + 8);
  count = unsigned(samples.size());
  rc = api.process_utilization(handle, samples.data(), &count, since);
  if (rc == kNotFound) return true;
  if (rc != kSuccess) return false;
  std::map<uint32_t, unsigned long long> newest;
  for (unsigned i = 0; i < std::min<size_t>(count, samples.size()); ++i) {
    const nvmlProcessUtilizationSample_t& s = samples[i];
    auto [at, fresh] = newest.try_emplace(s.pid, s.timeStamp);
    if (!fresh && s.timeStamp < at->second) continue;
    at->second = s.timeStamp;
    auto percent = [](unsigned int v) { return double(std::min(v, 100u)); };
    out[s.pid] = {{"sm", percent(s.smUtil)},
                  {"memory", percent(s.memUtil)},
                  {"encoder", percent(s.encUtil)},
                  {"decoder", percent(s.decUtil)}};
  }
  return true;
}

}  // namespace

bool NvmlSession::collect(std::vector<GpuDevice>& devices, std::vector<VramUser>& rows,
                          std::string& error) {
  if (!open_) {
    error = wedged_ ? kNvmlTimeoutMessage : "the NVIDIA management library is not loaded";
    return false;
  }
  auto collected = std::make_shared<Collected>();
  const std::shared_ptr<Api> api = api_;
  const int first_index = int(devices.size());
  if (!within_limit([api, collected, first_index] { collect_now(*api, first_index, *collected); },
                    error))
    return false;
  if (!collected->ok) {
    error = collected->error;
    return false;
  }
  devices.insert(devices.end(), collected->devices.begin(), collected->devices.end());
  // Moved, not copied: a busy GPU lists thousands of rows of a few hundred bytes each.
  if (rows.empty())
    rows = std::move(collected->rows);
  else
    rows.insert(rows.end(), std::make_move_iterator(collected->rows.begin()),
                std::make_move_iterator(collected->rows.end()));
  return true;
}

namespace {

// A device's name, uuid and PCI address, as far as the library tells.
void read_identity(const NvmlSession::Api& api, nvmlDevice_t handle, GpuDevice& device) {
  char text[96];
  if (api.name && api.name(handle, text, sizeof text) == kSuccess)
    device.name = text_within(text, sizeof text);
  if (device.name.empty()) device.name = "nvidia";
  if (api.uuid && api.uuid(handle, text, sizeof text) == kSuccess)
    device.uuid = text_within(text, sizeof text);
  nvmlPciInfo_t pci{};
  if (api.pci && api.pci(handle, &pci) == kSuccess)
    device.pci = text_within(pci.busId, sizeof pci.busId);
}

// Total, used and reserved memory: the v2 call where the library has it (it tells the reserved
// memory apart), else v1 (whose used memory includes it). An error other than "not supported"
// marks the device.
void read_memory(const NvmlSession::Api& api, nvmlDevice_t handle, GpuDevice& device) {
  nvmlReturn_t rc = kNotSupported;
  if (api.memory_v2) {
    nvmlMemory_v2_t memory{};
    memory.version = kMemoryV2Version;
    rc = api.memory_v2(handle, &memory);
    if (rc == kSuccess) {
      device.memory_total_bytes = memory.total;
      device.memory_used_bytes = memory.used;
      device.memory_reserved_bytes = memory.reserved;
      return;
    }
  }
  if (api.memory) {
    nvmlMemory_t memory{};
    rc = api.memory(handle, &memory);
    if (rc == kSuccess) {
      device.memory_total_bytes = memory.total;
      device.memory_used_bytes = memory.used;
      return;
    }
  }
  if (rc == kNotSupported) return;
  device.ok = false;
  device.message = device_failure("cannot tell its memory", rc);
}

void mark(GpuDevice& device, const std::string& why) {
  if (!device.ok) return;  // the first failure says it
  device.ok = false;
  device.message = why;
}

// The rows of one snapshot: one per pid and device, whichever lists it is in; its memory is
// counted once.
class RowSink {
 public:
  explicit RowSink(std::vector<VramUser>& rows) : rows_(rows) {}
  // Room for `more` rows at once: a busy GPU lists thousands, each a few hundred bytes moved on
  // every growth.
  void reserve(size_t more) {
    rows_.reserve(rows_.size() + more);
    row_of_.reserve(row_of_.size() + more);
  }
  void add(int device, const Entry& e, ProcessKind kind) {
    const uint64_t key = uint64_t(uint32_t(device)) << 32 | e.pid;
    const auto [at, fresh] = row_of_.try_emplace(key, rows_.size());
    if (fresh) {
      VramUser& row = rows_.emplace_back();
      row.pid = int32_t(e.pid);
      row.gpu = device;
      row.kind = kind;
      row.mem_bytes = e.bytes;
      return;
    }
    VramUser& row = rows_[at->second];
    if (row.kind != kind) row.kind = ProcessKind::both;
    if (e.bytes && (!row.mem_bytes || *e.bytes > *row.mem_bytes)) row.mem_bytes = e.bytes;
  }

 private:
  std::vector<VramUser>& rows_;
  std::unordered_map<uint64_t, size_t> row_of_;  // by device and pid
};

struct Instance {
  nvmlDevice_t handle;
  GpuDevice device;
};

// The MIG instances of a GPU whose MIG mode is on, numbered from `first_index` in the order
// of their MIG device index; an index without an instance is skipped.
std::vector<Instance> read_instances(const NvmlSession::Api& api, nvmlDevice_t handle,
                                     GpuDevice& gpu, int first_index) {
  std::vector<Instance> instances;
  unsigned int most = 0;
  if (!api.max_mig_devices || !api.mig_handle) return instances;
  if (const nvmlReturn_t rc = api.max_mig_devices(handle, &most); rc != kSuccess) {
    mark(gpu, device_failure("cannot count its MIG instances", rc));
    return instances;
  }
  for (unsigned int k = 0; k < std::min(most, kMaxMigDevices); ++k) {
    nvmlDevice_t mig = nullptr;
    const nvmlReturn_t rc = api.mig_handle(handle, k, &mig);
    if (rc == kNotFound) continue;
    Instance instance{mig, {}};
    GpuDevice& device = instance.device;
    device.index = first_index + int(instances.size());
    device.driver = "nvidia";
    device.parent = gpu.index;
    device.instance = int(k);
    device.pci = gpu.pci;
    if (rc != kSuccess) {
      device.name = gpu.name;
      mark(device, device_failure("cannot be reached", rc));
      instances.push_back(instance);
      continue;
    }
    read_identity(api, mig, device);
    read_memory(api, mig, device);
    unsigned int id = 0;
    if (api.gpu_instance_id && api.gpu_instance_id(mig, &id) == kSuccess)
      device.gpu_instance_id = id;
    if (api.compute_instance_id && api.compute_instance_id(mig, &id) == kSuccess)
      device.compute_instance_id = id;
    instances.push_back(instance);
  }
  return instances;
}

// Every list of one device into `sink`. Under MIG a GPU's own lists may be refused or not
// offered (the instances' lists tell), and their entries go to the instance their ids name.
void read_lists(const NvmlSession::Api& api, nvmlDevice_t handle, GpuDevice& device,
                std::vector<Instance>* instances, RowSink& sink) {
  for (const ProcessList& list : api.lists) {
    std::vector<Entry> entries;
    std::string why;
    nvmlReturn_t rc = kSuccess;
    if (!read_list(list, handle, entries, why, rc)) {
      if (!(instances && rc == kNoPermission)) mark(device, why);
      continue;
    }
    sink.reserve(entries.size());
    for (const Entry& e : entries) {
      int on = device.index;
      if (instances)
        for (const Instance& instance : *instances)
          if (instance.device.gpu_instance_id == e.gpu_instance &&
              instance.device.compute_instance_id == e.compute_instance)
            on = instance.device.index;
      sink.add(on, e, list.kind);
    }
  }
}

void collect_now(const NvmlSession::Api& api, int first_index, Collected& out) {
  unsigned int count = 0;
  const nvmlReturn_t rc = api.count(&count);
  if (rc != kSuccess) {
    out.error = failure("cannot count the GPUs", rc);
    return;
  }
  if (count > kMaxNvmlDevices) {
    out.error = "the NVIDIA management library reports " + std::to_string(count) +
                " GPUs, more than a machine can have";
    return;
  }
  // The GPUs keep the library's indices whatever fails; their MIG instances follow them all.
  std::vector<Instance> all_instances;
  RowSink sink(out.rows);
  std::vector<std::pair<int, std::map<uint32_t, std::vector<EngineBusy>>>> sampled;
  std::vector<int> under_mig;  // GPUs and instances whose processes' activity is not told
  for (unsigned int i = 0; i < count; ++i) {
    GpuDevice& device = out.devices.emplace_back();
    device.index = first_index + int(i);
    device.driver = "nvidia";
    device.name = "nvidia";
    nvmlDevice_t handle = nullptr;
    if (const nvmlReturn_t got = api.handle(i, &handle); got != kSuccess) {
      mark(device, device_failure("cannot be reached", got));
      continue;
    }
    read_identity(api, handle, device);
    read_memory(api, handle, device);
    unsigned int mode = 0, pending = 0;
    const bool mig =
        api.mig_mode && api.mig_mode(handle, &mode, &pending) == kSuccess && mode == kMigEnabled;
    read_device_activity(api, handle, mig, device);
    if (!mig) {
      std::map<uint32_t, std::vector<EngineBusy>> samples;
      if (read_process_samples(api, handle, samples))
        sampled.emplace_back(device.index, std::move(samples));
      read_lists(api, handle, device, nullptr, sink);
      continue;
    }
    std::vector<Instance> instances =
        read_instances(api, handle, device, first_index + int(count) + int(all_instances.size()));
    under_mig.push_back(device.index);
    for (Instance& instance : instances) {
      under_mig.push_back(instance.device.index);
      if (instance.device.ok) read_lists(api, instance.handle, instance.device, nullptr, sink);
    }
    read_lists(api, handle, device, &instances, sink);
    for (Instance& instance : instances) all_instances.push_back(std::move(instance));
  }
  for (Instance& instance : all_instances) out.devices.push_back(std::move(instance.device));

  std::sort(out.rows.begin(), out.rows.end(), [](const VramUser& a, const VramUser& b) {
    return a.gpu != b.gpu ? a.gpu < b.gpu : a.pid < b.pid;
  });
  for (VramUser& row : out.rows) {
    set_memory(row, row.mem_bytes);
    if (std::find(under_mig.begin(), under_mig.end(), row.gpu) != under_mig.end())
      row.gpu_activity_source = true;  // so that its GPU% shows as unknown, never as 0
    for (const auto& [gpu, samples] : sampled) {
      if (gpu != row.gpu) continue;
      row.gpu_activity_source = true;
      auto found = samples.find(uint32_t(row.pid));
      // A process without a sample in the last second kept no engine busy.
      row.engines =
          found != samples.end()
              ? found->second
              : std::vector<EngineBusy>{{"sm", 0}, {"memory", 0}, {"encoder", 0}, {"decoder", 0}};
      set_busiest_engine(row);
    }
  }
  out.ok = true;
}

}  // namespace

namespace {

NvmlSession* g_run_session = nullptr;

void shut_down_at_exit() {
  if (g_run_session) g_run_session->close();
}

}  // namespace

NvmlSession* nvml_session(bool* present, std::string* error) {
  static bool tried = false, loaded = false;
  static std::string why;
  if (!tried) {
    tried = true;
    static NvmlSession session;
    if (session.open(why, &loaded)) {
      g_run_session = &session;
      std::atexit(shut_down_at_exit);
    }
  }
  if (present) *present = loaded;
  if (error) *error = g_run_session ? std::string() : why;
  return g_run_session;
}
