// NVML on Linux and other POSIX systems: dlopen with the normal library search, so that
// LD_LIBRARY_PATH and the loader's cache both work. The Windows build has
// nvml_library_win32.cpp in its place.
#include <dlfcn.h>

#include "sources/nvml_library.h"

void* nvml_library_open_file(const std::string& path, std::string& error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    error = why ? why : "cannot load " + path;
  }
  return library;
}

void* nvml_library_open(std::string& error) {
  // The driver package installs the versioned name; only a development package adds the other.
  for (const char* name : {"libnvidia-ml.so.1", "libnvidia-ml.so"}) {
    if (void* library = nvml_library_open_file(name, error)) return library;
  }
  error = "the NVIDIA management library (libnvidia-ml.so.1) is not installed";
  return nullptr;
}

void* nvml_library_symbol(void* library, const char* name) { return dlsym(library, name); }
