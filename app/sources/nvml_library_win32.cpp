// NVML on Windows: nvml.dll from System32 (where current drivers put it), then from the
// NVSMI directory of older drivers, then the normal DLL search.
#include <quorvel/windows.h>

#include <vector>

#include "sources/nvml_library.h"

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], n);
  return wide;
}

void* load(const std::wstring& path) { return reinterpret_cast<void*>(LoadLibraryW(path.c_str())); }

}  // namespace

void* nvml_library_open_file(const std::string& path, std::string& error) {
  void* library = load(widen(path));
  if (!library) error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  return library;
}

void* nvml_library_open(std::string& error) {
  std::vector<std::wstring> places;
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) places.push_back(std::wstring(dir, n) + L"\\nvml.dll");
  DWORD m = GetEnvironmentVariableW(L"ProgramFiles", dir, MAX_PATH);
  if (m > 0 && m < MAX_PATH)
    places.push_back(std::wstring(dir, m) + L"\\NVIDIA Corporation\\NVSMI\\nvml.dll");
  places.push_back(L"nvml.dll");
  for (const std::wstring& place : places) {
    if (void* library = load(place)) return library;
  }
  error = "the NVIDIA management library (nvml.dll) is not installed";
  return nullptr;
}

void* nvml_library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
