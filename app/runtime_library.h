// A shared library loaded at run time rather than linked: a run that never needs it never pays
// for loading and binding it. Linux only, as the programs that load one are.
#pragma once

#include <dlfcn.h>

#include <string>

class RuntimeLibrary {
 public:
  // `what` starts the messages ("the SQLite library "), or is empty to name the file alone.
  RuntimeLibrary(const char* file, const char* what) : file_(file), what_(what) {
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      error_ = std::string("cannot load ") + what_ + file_ + ": " + (why ? why : "not found");
    }
  }

  // Fills `function` from the symbol `name`; the first that cannot be found is the error.
  template <typename Function>
  void find(Function*& function, const char* name) {
    if (!handle_) return;
    function = reinterpret_cast<Function*>(dlsym(handle_, name));
    if (!function && error_.empty()) error_ = std::string(what_) + file_ + " lacks " + name;
  }

  // Empty while everything asked for was found.
  const std::string& error() const { return error_; }

 private:
  const char* file_;
  const char* what_;
  void* handle_ = nullptr;
  std::string error_;
};
