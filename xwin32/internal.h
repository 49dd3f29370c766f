// State shared by the backend's source files: the display record, the drawable, GC and font
// tables, the one lock, and the helpers every part needs. Only xwin32/ and its tests include this.
#pragma once

#ifndef UNICODE
#define UNICODE  // the backend calls the wide-character interface throughout
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "xwin32.h"

struct _XDisplay {
  Visual visual;  // first, so the display's address is its visual's
  GC default_gc;
  int request;
  std::deque<XEvent> queue;
};

// One window, pixmap or the root. Records stay until XCloseDisplay, so ids are never reused.
struct DrawableImpl {
  bool is_window = false;
  bool is_root = false;
  HWND hwnd = nullptr;
  HDC hdc = nullptr;
  HBITMAP bitmap = nullptr;
  uint32_t* pixels = nullptr;  // top-down, `width` words a row, 0x00RRGGBB
  int width = 0;
  int height = 0;
  int depth = 32;
  unsigned long background = 0;
  long event_mask = 0;
  Atom delete_atom = 0;
  bool mapped = false;
};

// The X drawing state as plain data; turned into GDI objects only for the length of one call.
struct _XGC {
  unsigned long foreground = 0x000000;
  unsigned long background = 0xffffff;
  int line_width = 1;
  int line_style = LineSolid;
  int cap_style = CapButt;
  int join_style = JoinMiter;
  int function = GXcopy;
  int arc_mode = ArcPieSlice;
  Font font = 0;
  Pixmap clip_mask = 0;
  int clip_x_origin = 0;
  int clip_y_origin = 0;
  std::vector<XRectangle> clip_rects;
  bool has_clip_rects = false;
};

struct FontImpl {
  HFONT hfont = nullptr;
  XFontStruct* info = nullptr;  // owned by the table; handed to callers
};

extern std::recursive_mutex g_mu;
extern Display* g_display;
extern std::vector<std::unique_ptr<DrawableImpl>> g_drawables;  // id = index + 1
extern std::vector<std::unique_ptr<_XGC>> g_gcs;
extern std::map<Font, FontImpl> g_fonts;
extern Font g_next_font;
// Key text under the event serial, keysym digits under serial + 0x80000000.
extern std::unordered_map<uint32_t, std::string> g_key_text;

using Lock = std::lock_guard<std::recursive_mutex>;

// The record for an id, or null for 0 and ids beyond the table.
DrawableImpl* find_drawable(XID id);
// The record for an id whose Win32 window still exists, else null.
DrawableImpl* find_window(XID id);

bool make_dib(DrawableImpl& d, int w, int h);
void resize_dib(DrawableImpl& d, int w, int h);
void fill_pixels(DrawableImpl& d, unsigned long pixel);
std::wstring widen(const char* s);

// Both expect g_mu to be held.
void enqueue(XEvent& event);
void pump_messages();

LRESULT CALLBACK wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
unsigned state_mask();

// The window class that XOpenDisplay registers and every window uses.
extern const wchar_t kWindowClass[];
