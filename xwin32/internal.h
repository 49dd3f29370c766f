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
  bool unshown = true;  // a window's buffer holds drawing not yet copied to the screen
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

// The backend's state sits in a namespace of its own: the application keeps globals of the same
// g_ names (g_display among them), which would otherwise collide at link time on Windows.
namespace xwin32 {
extern std::recursive_mutex g_mu;
extern Display* g_display;
extern std::vector<std::unique_ptr<DrawableImpl>> g_drawables;  // id = index + 1
extern std::vector<std::unique_ptr<_XGC>> g_gcs;
extern std::map<Font, FontImpl> g_fonts;
extern Font g_next_font;
// Key text under the event serial, keysym digits under serial + 0x80000000.
extern std::unordered_map<uint32_t, std::string> g_key_text;
// Copies of a window's back buffer to the screen, for tests that count the presents.
extern unsigned long g_presents;
}  // namespace xwin32

using Lock = std::lock_guard<std::recursive_mutex>;

// The record for an id, or null for 0 and ids beyond the table.
DrawableImpl* find_drawable(XID id);
// The record for an id whose Win32 window still exists, else null.
DrawableImpl* find_window(XID id);

bool make_dib(DrawableImpl& d, int w, int h);
// Deletes the DC and the bitmap of d and forgets its pixels; harmless on a record without them.
void free_dib(DrawableImpl& d);
void resize_dib(DrawableImpl& d, int w, int h);
void fill_pixels(DrawableImpl& d, unsigned long pixel);
std::wstring widen(const char* s);

// The GC in force on one DC for the length of one drawing call; the destructor puts the DC back
// and deletes what apply_gc created, also when the call leaves early.
struct Applied {
  HPEN pen = nullptr;
  HBRUSH brush = nullptr;
  HRGN region = nullptr;
  HGDIOBJ old_pen = nullptr;
  HGDIOBJ old_brush = nullptr;
  HGDIOBJ old_font = nullptr;  // null when the font was not changed
  int old_rop2 = 0;
  HDC hdc = nullptr;

  Applied() = default;
  Applied(const Applied&) = delete;
  Applied& operator=(const Applied&) = delete;
  ~Applied();
};

// Pen, brush (the null brush for outlines), text colours, font, clip region and raster op of gc
// on d's DC.
void apply_gc(Applied& applied, DrawableImpl& d, GC gc, bool outline);
// The region of X rectangles moved by (ox, oy); an empty list gives an empty region.
HRGN rectangles_region(const std::vector<XRectangle>& clip, int ox = 0, int oy = 0);
// A pixel 0x00RRGGBB as a GDI colour, which has red and blue the other way round.
COLORREF gdi_colour(unsigned long pixel);

// The frame every GC-based call shares: under g_mu, the drawable and the GC (null means the
// display's default GC) are looked up, the GC applied, and paint(hdc) run. 0 when nothing could
// be drawn, else 1. paint gets the DC and the GC in force.
template <class Paint>
int draw_with_gc(Drawable id, GC gc, bool outline, Paint&& paint) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(id);
  if (!gc && xwin32::g_display) gc = xwin32::g_display->default_gc;
  if (!d || !d->hdc || !gc) return 0;
  Applied applied;
  apply_gc(applied, *d, gc, outline);
  paint(d->hdc, *gc);
  d->unshown = true;
  return 1;
}

// Both expect g_mu to be held.
void enqueue(XEvent& event);
void pump_messages();

LRESULT CALLBACK wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
unsigned state_mask();

// The window class that XOpenDisplay registers and every window uses.
extern const wchar_t kWindowClass[];
