// <windows.h> without its min and max macros and its rarely used parts: the one way the program's
// Windows-only files take the Win32 interface.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
