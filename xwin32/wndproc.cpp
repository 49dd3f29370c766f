// The window procedure: Win32 messages of the backend's windows become X events on the queue.
#include "internal.h"

#include <windowsx.h>

#include <algorithm>

namespace {
bool key_down(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

// [SECTION] Key translation

struct PunctuationKey {
  WPARAM vk;
  char plain, shifted;
};

// US layout whatever the active layout is; the typed text follows the active layout.
const PunctuationKey kPunctuation[] = {
    {VK_OEM_1, ';', ':'},     {VK_OEM_PLUS, '=', '+'},   {VK_OEM_COMMA, ',', '<'},
    {VK_OEM_MINUS, '-', '_'}, {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},
    {VK_OEM_3, '`', '~'},     {VK_OEM_4, '[', '{'},      {VK_OEM_5, '\\', '|'},
    {VK_OEM_6, ']', '}'},     {VK_OEM_7, '\'', '"'},
};

// The keysym of a virtual key, or NoSymbol for keys the backend does not translate.
KeySym keysym_of(WPARAM vk, LPARAM lparam) {
  bool shift = key_down(VK_SHIFT);
  switch (vk) {
    case VK_BACK:
      return XK_BackSpace;
    case VK_TAB:
      return shift ? XK_ISO_Left_Tab : XK_Tab;
    case VK_RETURN:
      return (lparam & (1 << 24)) ? XK_KP_Enter : XK_Return;
    case VK_SHIFT:
      return XK_Shift_L;
    case VK_CONTROL:
      return XK_Control_L;
    case VK_MENU:
      return XK_Alt_L;
    case VK_CAPITAL:
      return XK_Caps_Lock;
    case VK_ESCAPE:
      return XK_Escape;
    case VK_SPACE:
      return XK_space;
    case VK_PRIOR:
      return XK_Prior;
    case VK_NEXT:
      return XK_Next;
    case VK_END:
      return XK_End;
    case VK_HOME:
      return XK_Home;
    case VK_LEFT:
      return XK_Left;
    case VK_UP:
      return XK_Up;
    case VK_RIGHT:
      return XK_Right;
    case VK_DOWN:
      return XK_Down;
    case VK_INSERT:
      return XK_Insert;
    case VK_DELETE:
      return XK_Delete;
    case VK_MULTIPLY:
      return XK_KP_Multiply;
    case VK_ADD:
      return XK_KP_Add;
    case VK_SUBTRACT:
      return XK_KP_Subtract;
    case VK_DECIMAL:
      return XK_KP_Decimal;
    case VK_DIVIDE:
      return XK_KP_Divide;
  }
  if (vk >= '0' && vk <= '9') return KeySym(vk);
  if (vk >= 'A' && vk <= 'Z') {
    bool caps = (GetKeyState(VK_CAPITAL) & 1) != 0;
    return shift != caps ? KeySym(vk) : KeySym(vk + 0x20);
  }
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return KeySym(vk + 0xff50);
  if (vk >= VK_F1 && vk <= VK_F24) return KeySym(vk + 0xff4e);
  for (const PunctuationKey& key : kPunctuation)
    if (key.vk == vk) return KeySym(static_cast<unsigned char>(shift ? key.shifted : key.plain));
  return NoSymbol;
}

// The UTF-8 text a key press types in the active layout; empty when it types nothing.
std::string typed_text(WPARAM vk, LPARAM lparam) {
  BYTE keys[256];
  if (!GetKeyboardState(keys)) return std::string();
  wchar_t wide[7];
  UINT scan = UINT((lparam >> 16) & 0xff);
  int n = ToUnicodeEx(UINT(vk), scan, keys, wide, 7, 0, GetKeyboardLayout(0));
  if (n <= 0) return std::string();
  char out[32] = {};
  int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, out, 31, nullptr, nullptr);
  if (m <= 0) return std::string();
  out[m] = '\0';
  return std::string(out);  // up to the first NUL
}

// Returns false for keys outside the table, which go to the default window procedure.
bool translate_key(HWND hwnd, Window id, UINT message, WPARAM wparam, LPARAM lparam) {
  KeySym keysym = keysym_of(wparam, lparam);
  if (keysym == NoSymbol) return false;
  bool press = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  POINT pointer = {};
  GetCursorPos(&pointer);
  ScreenToClient(hwnd, &pointer);
  XEvent event = {};
  event.type = press ? KeyPress : KeyRelease;
  event.xkey.window = id;
  event.xkey.root = 1;
  event.xkey.time = GetTickCount();
  event.xkey.x = pointer.x;
  event.xkey.y = pointer.y;
  event.xkey.state = state_mask();
  event.xkey.keycode = unsigned(wparam);
  event.xkey.same_screen = True;
  enqueue(event);
  uint32_t serial = uint32_t(event.xkey.serial);
  if (press) xwin32::g_key_text[serial] = typed_text(wparam, lparam);
  xwin32::g_key_text[serial + 0x80000000u] = std::to_string(keysym);
  return true;
}

// [SECTION] Pointer

void queue_pointer(HWND hwnd, Window id, int type, unsigned button, LPARAM lparam) {
  XEvent event = {};
  event.type = type;
  event.xbutton.window = id;
  event.xbutton.root = 1;
  event.xbutton.time = GetTickCount();
  event.xbutton.x = GET_X_LPARAM(lparam);
  event.xbutton.y = GET_Y_LPARAM(lparam);
  POINT screen = {event.xbutton.x, event.xbutton.y};
  ClientToScreen(hwnd, &screen);
  event.xbutton.x_root = screen.x;
  event.xbutton.y_root = screen.y;
  event.xbutton.state = state_mask();
  event.xbutton.same_screen = True;
  event.xbutton.button = button;  // for MotionNotify this word is is_hint, and button is 0
  enqueue(event);
}

unsigned button_of(UINT message) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_LBUTTONUP:
      return Button1;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
    case WM_MBUTTONUP:
      return Button2;
    default:
      return Button3;
  }
}

void queue_wheel(HWND hwnd, Window id, WPARAM wparam, LPARAM lparam) {
  POINT client = {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  ScreenToClient(hwnd, &client);
  int delta = GET_WHEEL_DELTA_WPARAM(wparam);
  unsigned magnitude = uint16_t(delta < 0 ? -delta : delta);
  unsigned pairs = magnitude > 239 ? magnitude / 120 : 1;
  unsigned button = delta > 0 ? Button4 : Button5;
  for (unsigned i = 0; i < pairs; ++i) {
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent event = {};
      event.type = type;
      event.xbutton.window = id;
      event.xbutton.root = 1;
      event.xbutton.x = client.x;
      event.xbutton.y = client.y;
      event.xbutton.state = state_mask();
      event.xbutton.button = button;
      event.xbutton.time = GetTickCount();
      event.xbutton.same_screen = True;
      enqueue(event);
    }
  }
}

// [SECTION] Window state

void queue_close(Window id, Atom delete_atom) {
  XEvent event = {};
  event.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(xwin32::g_display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  if (!delete_atom) delete_atom = XInternAtom(xwin32::g_display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[0] = long(delete_atom);
  event.xclient.data.l[1] = long(GetTickCount());
  enqueue(event);
}

void follow_client_size(DrawableImpl& d, Window id, LPARAM lparam) {
  int width = LOWORD(lparam), height = HIWORD(lparam);
  // Minimising reports 0 x 0: keep the buffer, so restoring finds it unchanged.
  if (width == 0 || height == 0 || (width == d.width && height == d.height)) return;
  resize_dib(d, width, height);
  if (d.width != width || d.height != height || !(d.event_mask & StructureNotifyMask)) return;
  XEvent event = {};
  event.type = ConfigureNotify;
  event.xconfigure.event = id;
  event.xconfigure.window = id;
  event.xconfigure.width = width;
  event.xconfigure.height = height;
  enqueue(event);
}

void paint(HWND hwnd, DrawableImpl* d, Window id) {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(hwnd, &ps);
  if (d && d->hdc) {
    ++xwin32::g_presents;
    BitBlt(hdc, 0, 0, d->width, d->height, d->hdc, 0, 0, SRCCOPY);
  }
  EndPaint(hwnd, &ps);
  if (!d || !(d->event_mask & ExposureMask)) return;
  XEvent event = {};
  event.type = Expose;
  event.xexpose.window = id;
  event.xexpose.x = ps.rcPaint.left;
  event.xexpose.y = ps.rcPaint.top;
  event.xexpose.width = std::max(0L, ps.rcPaint.right - ps.rcPaint.left);
  event.xexpose.height = std::max(0L, ps.rcPaint.bottom - ps.rcPaint.top);
  enqueue(event);
}
}  // namespace

unsigned state_mask() {
  unsigned state = 0;
  if (key_down(VK_SHIFT)) state |= ShiftMask;
  if (GetKeyState(VK_CAPITAL) & 1) state |= LockMask;
  if (key_down(VK_CONTROL)) state |= ControlMask;
  if (key_down(VK_MENU)) state |= Mod1Mask;
  if (key_down(VK_LBUTTON)) state |= Button1Mask;
  if (key_down(VK_MBUTTON)) state |= Button2Mask;
  if (key_down(VK_RBUTTON)) state |= Button3Mask;
  return state;
}

LRESULT CALLBACK wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Our own calls already hold the lock; this covers messages sent to the window from outside them.
  Lock lock(xwin32::g_mu);
  Window id = Window(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  DrawableImpl* d = find_drawable(id);
  switch (message) {
    case WM_DESTROY:
      return 0;
    case WM_SIZE:
      if (d) follow_client_size(*d, id, lparam);
      return 0;
    case WM_PAINT:
      paint(hwnd, d, id);
      return 0;
    case WM_CLOSE:
      queue_close(id, d ? d->delete_atom : 0);
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (translate_key(hwnd, id, message, wparam, lparam)) return 0;
      break;
    case WM_MOUSEMOVE:
      queue_pointer(hwnd, id, MotionNotify, 0, lparam);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN:
    // The class asks for double clicks; the second press still is a press, as on X.
    case WM_LBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
      SetCapture(hwnd);
      queue_pointer(hwnd, id, ButtonPress, button_of(message), lparam);
      return 0;
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP:
      if (!(wparam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON))) ReleaseCapture();
      queue_pointer(hwnd, id, ButtonRelease, button_of(message), lparam);
      return 0;
    case WM_MOUSEWHEEL:
      queue_wheel(hwnd, id, wparam, lparam);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}
