// The platform's part of loading NVML at run time: open the library, look up a function.
#pragma once

#include <string>

// Opens the driver's NVML from its usual places; null with a sentence in `error`.
void* nvml_library_open(std::string& error);
// Opens one library file (or a name for the platform's normal search); null when it cannot.
void* nvml_library_open_file(const std::string& path, std::string& error);
// The address of an exported function; null when the library has none of that name.
void* nvml_library_symbol(void* library, const char* name);
