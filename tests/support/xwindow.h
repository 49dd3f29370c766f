// Looking at another program's window from outside, as a window manager or a user would.
#pragma once

#include <cstdint>
#include <string>

#include <X11/Xlib.h>

// The first top-level window with this WM_NAME, waiting up to `seconds` for it to be mapped.
Window wait_for_window(Display* d, const std::string& title, double seconds);
// Sends WM_DELETE_WINDOW as a window manager does.
void send_wm_delete(Display* d, Window w);
// 0xRRGGBB of one pixel of the window (24-bit TrueColor).
uint32_t window_pixel(Display* d, Window w, int x, int y);
std::string window_title(Display* d, Window w);
