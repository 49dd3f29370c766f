// The one place that picks the Xlib interface: libX11 on Linux, the Win32 backend on Windows.
// Everything else calls the QVX functions instead of the Xlib macros, so the same code builds on
// both.
#pragma once

#ifdef _WIN32
#include "os.h"  // it includes windows.h, whose own names the X macros below would break
#include "xwin32.h"
// The backend's XDrawString and XTextWidth read their bytes as UTF-8 (wide GDI text), so text
// needs no Unicode fonts of its own there.
#define QVX_NATIVE_UTF8 1

// The backend has no connection to wait on; -1 says so.
inline int QVXConnectionNumber(Display*) { return -1; }
// The backend reads its back buffer: any window can be captured, and XGetImage raises no errors.
inline bool QVXWindowCapturable(Display*, Window, int, int) { return true; }
inline XImage* QVXGetImageTrapped(Display* d, Drawable drawable, int x, int y, int w, int h) {
  return XGetImage(d, drawable, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
}
// The backend tells nobody when a display closes: callers drop what they keep for it themselves.
typedef struct _XExtCodes XExtCodes;
inline void QVXOnCloseDisplay(Display*, int (*)(Display*, XExtCodes*)) {}
// Windows takes a window's class, process and icon from the program's file.
inline void QVXSetWindowIdentity(Display*, Window, const char*, const char*, const uint32_t*,
                                 size_t) {}
#else
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

#define QVX_NATIVE_UTF8 0

// From <X11/Xlibint.h>, which is not for clients: caches of server resources forget a display
// when it closes through this hook.
extern "C" int (*XESetCloseDisplay(Display*, int, int (*)(Display*, XExtCodes*)))(Display*,
                                                                                  XExtCodes*);

inline int QVXDefaultScreen(Display* d) { return DefaultScreen(d); }
inline Window QVXRootWindow(Display* d, int screen) { return RootWindow(d, screen); }
inline unsigned long QVXBlackPixel(Display* d, int screen) { return BlackPixel(d, screen); }
inline unsigned long QVXWhitePixel(Display* d, int screen) { return WhitePixel(d, screen); }
inline int QVXDefaultDepth(Display* d, int screen) { return DefaultDepth(d, screen); }
inline Visual* QVXDefaultVisual(Display* d, int screen) { return DefaultVisual(d, screen); }
inline GC QVXDefaultGC(Display* d, int screen) { return DefaultGC(d, screen); }
inline Colormap QVXDefaultColormap(Display* d, int screen) { return DefaultColormap(d, screen); }
inline int QVXDisplayWidth(Display* d, int screen) { return DisplayWidth(d, screen); }
inline int QVXDisplayHeight(Display* d, int screen) { return DisplayHeight(d, screen); }
inline int QVXDisplayWidthMM(Display* d, int screen) { return DisplayWidthMM(d, screen); }
inline int QVXConnectionNumber(Display* d) { return ConnectionNumber(d); }

// Sleeps until the display has something to read or `timeout_ms` passes (negative: no limit).
// Call it once XPending() is 0, so nothing already queued is left waiting.
inline void QVXWaitForInput(Display* d, int timeout_ms) {
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  poll(&p, 1, timeout_ms);
}
// libX11 answers XGetImage of a window that is unmapped or reaches past the screen (a
// --geometry larger than the display) with an X error whose default handler ends the program.
// Such a window is refused here instead, without swapping the process-wide error handler under
// the main thread's feet.
inline bool QVXWindowCapturable(Display* display, Window window, int width, int height) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return true;  // let XGetImage decide
  if (attributes.map_state != IsViewable) return false;
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) return false;
  const Screen* screen = attributes.screen;
  return x >= 0 && y >= 0 && x + width <= WidthOfScreen(screen) &&
         y + height <= HeightOfScreen(screen);
}

namespace qvx_detail {
inline unsigned long& trapped_serial() {
  static unsigned long serial = 0;
  return serial;
}
inline XErrorHandler& previous_handler() {
  static XErrorHandler handler = nullptr;
  return handler;
}
inline int trap_get_image_error(Display* display, XErrorEvent* e) {
  if (e->serial == trapped_serial()) return 0;
  return previous_handler() ? previous_handler()(display, e) : 0;
}
}  // namespace qvx_detail

// XGetImage that answers null, instead of an X error that ends the program, when the server
// refuses a window (not yet viewable, or hanging off the screen). Only that request is trapped.
inline XImage* QVXGetImageTrapped(Display* d, Drawable drawable, int x, int y, int w, int h) {
  qvx_detail::trapped_serial() = XNextRequest(d);
  qvx_detail::previous_handler() = XSetErrorHandler(qvx_detail::trap_get_image_error);
  XImage* image = XGetImage(d, drawable, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  XSetErrorHandler(qvx_detail::previous_handler());
  return image;
}

// Calls `hook` when the display closes, so what is kept for it can go.
inline void QVXOnCloseDisplay(Display* d, int (*hook)(Display*, XExtCodes*)) {
  if (XExtCodes* codes = XAddExtension(d)) XESetCloseDisplay(d, codes->extension, hook);
}

// What a window manager and a task bar match a window by: its class (a desktop entry's
// StartupWMClass), its process and its icon (width, height, then ARGB rows, one after another).
inline void QVXSetWindowIdentity(Display* d, Window w, const char* name, const char* class_name,
                                 const uint32_t* icon, size_t icon_words) {
  XClassHint hint;
  std::string res_name(name), res_class(class_name);
  hint.res_name = res_name.data();
  hint.res_class = res_class.data();
  XSetClassHint(d, w, &hint);
  const long pid = long(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // 32-bit properties travel as longs on the client side.
  const std::vector<long> words(icon, icon + icon_words);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(words.data()), int(words.size()));
}
#endif
