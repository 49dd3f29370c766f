// The event queue: Win32 messages are pumped into it on demand and read with the Xlib calls.
#include "internal.h"

namespace {
uint32_t g_serial = 0;

long mask_of_type(int type) {
  switch (type) {
    case KeyPress:
      return KeyPressMask;
    case KeyRelease:
      return KeyReleaseMask;
    case ButtonPress:
      return ButtonPressMask;
    case ButtonRelease:
      return ButtonReleaseMask;
    case MotionNotify:
      return PointerMotionMask;
    case Expose:
      return ExposureMask;
    case ConfigureNotify:
      return StructureNotifyMask;
    default:
      return 0;  // ClientMessage among them: no mask selects it
  }
}

template <class Match>
Bool take_first(XEvent* event, Match match) {
  if (!event) return False;  // nowhere to put it: take nothing
  Lock lock(xwin32::g_mu);
  pump_messages();
  if (!xwin32::g_display) return False;
  auto& queue = xwin32::g_display->queue;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (!match(*it)) continue;
    *event = *it;
    queue.erase(it);
    return True;
  }
  return False;
}
}  // namespace

void enqueue(XEvent& event) {
  event.xany.serial = ++g_serial;
  event.xany.send_event = False;
  event.xany.display = xwin32::g_display;
  if (xwin32::g_display) xwin32::g_display->queue.push_back(event);
}

void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      XEvent event = {};
      event.type = ClientMessage;
      event.xclient.window = None;
      event.xclient.message_type = XInternAtom(xwin32::g_display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = long(XInternAtom(xwin32::g_display, "WM_DELETE_WINDOW", False));
      enqueue(event);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

int XPending(Display*) {
  Lock lock(xwin32::g_mu);
  pump_messages();
  return xwin32::g_display ? int(xwin32::g_display->queue.size()) : 0;
}

int XNextEvent(Display*, XEvent* event) {
  if (!event) return 0;
  for (;;) {
    {
      Lock lock(xwin32::g_mu);
      pump_messages();
      if (xwin32::g_display && !xwin32::g_display->queue.empty()) {
        *event = xwin32::g_display->queue.front();
        xwin32::g_display->queue.pop_front();
        return 0;
      }
    }
    // Without the lock, so the background thread can capture the window meanwhile.
    WaitMessage();
  }
}

void QVXWaitForInput(Display*, int timeout_ms) {
  // Without the lock, like XNextEvent; messages already pumped are in the queue XPending saw.
  MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout_ms < 0 ? INFINITE : DWORD(timeout_ms),
                            QS_ALLINPUT);
}

int XPeekEvent(Display* display, XEvent* event) {
  if (!event) return 0;
  XNextEvent(display, event);
  Lock lock(xwin32::g_mu);
  if (xwin32::g_display) xwin32::g_display->queue.push_front(*event);
  return 0;
}

Bool XCheckTypedEvent(Display*, int event_type, XEvent* event) {
  return take_first(event, [event_type](const XEvent& e) { return e.type == event_type; });
}

Bool XCheckMaskEvent(Display*, long event_mask, XEvent* event) {
  return take_first(
      event, [event_mask](const XEvent& e) { return (mask_of_type(e.type) & event_mask) != 0; });
}

int XSync(Display* display, Bool discard) {
  {
    Lock lock(xwin32::g_mu);
    pump_messages();
    if (discard && xwin32::g_display) xwin32::g_display->queue.clear();
  }
  XFlush(display);
  return 0;
}
