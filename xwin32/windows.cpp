// Top-level windows and their presentation: each draws into its back buffer, copied at XFlush
// when anything was drawn into it since the last copy.
#include "internal.h"

namespace {
SIZE outer_size(unsigned int width, unsigned int height) {
  RECT r = {0, 0, LONG(width), LONG(height)};
  AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  return {r.right - r.left, r.bottom - r.top};
}

void present(DrawableImpl& d) {
  d.unshown = false;
  ++xwin32::g_presents;
  HDC screen = GetDC(d.hwnd);
  BitBlt(screen, 0, 0, d.width, d.height, d.hdc, 0, 0, SRCCOPY);
  ReleaseDC(d.hwnd, screen);
}

// The program's own icon (the first icon of the .exe's resources, as Explorer shows it) on the
// title bar and the task bar; a program without one keeps the system's.
void set_program_icon(HWND hwnd) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  const struct {
    WPARAM which;
    int width, height;
  } sizes[] = {{ICON_BIG, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)},
               {ICON_SMALL, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)}};
  for (const auto& size : sizes) {
    HANDLE icon = LoadImageW(self, MAKEINTRESOURCEW(1), IMAGE_ICON, size.width, size.height,
                             LR_DEFAULTCOLOR | LR_SHARED);
    if (icon) SendMessageW(hwnd, WM_SETICON, size.which, LPARAM(icon));
  }
}
}  // namespace

Window XCreateSimpleWindow(Display* display, Window, int x, int y, unsigned int width,
                           unsigned int height, unsigned int, unsigned long,
                           unsigned long background) {
  Lock lock(xwin32::g_mu);
  if (!display) XOpenDisplay(nullptr);
  auto record = std::make_unique<DrawableImpl>();
  record->is_window = true;
  record->background = background;
  if (!make_dib(*record, int(width), int(height))) return None;
  fill_pixels(*record, background);
  SIZE outer = outer_size(width, height);
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Quorvel", WS_OVERLAPPEDWINDOW, x, y, outer.cx,
                              outer.cy, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) {
    free_dib(*record);
    return None;
  }
  record->hwnd = hwnd;
  set_program_icon(hwnd);
  xwin32::g_drawables.push_back(std::move(record));
  Window id = Window(xwin32::g_drawables.size());
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(id));
  return id;
}

int XMapWindow(Display*, Window w) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_window(w);
  if (!d) return 0;
  d->mapped = true;
  ShowWindow(d->hwnd, SW_SHOW);
  UpdateWindow(d->hwnd);
  present(*d);
  return 1;
}

int XUnmapWindow(Display*, Window w) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_window(w);
  if (!d) return 0;
  d->mapped = false;
  ShowWindow(d->hwnd, SW_HIDE);
  return 1;
}

int XDestroyWindow(Display*, Window w) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d) return 0;
  if (d->hwnd) DestroyWindow(d->hwnd);
  d->hwnd = nullptr;
  d->mapped = false;
  return 1;
}

int XStoreName(Display*, Window w, const char* name) {
  Lock lock(xwin32::g_mu);
  if (DrawableImpl* d = find_window(w)) SetWindowTextW(d->hwnd, widen(name).c_str());
  return 1;
}

int XSelectInput(Display*, Window w, long event_mask) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d) return 0;
  d->event_mask = event_mask;
  return 1;
}

Status XSetWMProtocols(Display*, Window w, Atom* protocols, int count) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d) return 0;
  if (protocols && count > 0) d->delete_atom = protocols[0];
  return 1;
}

Status XGetWindowAttributes(Display*, Window w, XWindowAttributes* attributes) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d || !attributes) return 0;
  *attributes = XWindowAttributes{};
  RECT r = {};
  if (d->hwnd && GetWindowRect(d->hwnd, &r)) {
    attributes->x = r.left;
    attributes->y = r.top;
  }
  attributes->width = d->width;
  attributes->height = d->height;
  attributes->depth = d->depth;
  attributes->visual = xwin32::g_display ? &xwin32::g_display->visual : nullptr;
  attributes->root = 1;
  attributes->colormap = 1;
  attributes->map_state = d->mapped ? IsViewable : IsUnmapped;
  attributes->all_event_masks = d->event_mask;
  attributes->your_event_mask = d->event_mask;
  return 1;
}

Status XGetGeometry(Display*, Drawable drawable, Window* root, int* x, int* y, unsigned int* width,
                    unsigned int* height, unsigned int* border_width, unsigned int* depth) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(drawable);
  if (!d) return 0;
  if (root) *root = 1;
  if (x) *x = 0;
  if (y) *y = 0;
  if (width) *width = unsigned(d->width);
  if (height) *height = unsigned(d->height);
  if (border_width) *border_width = 0;
  if (depth) *depth = unsigned(d->depth);
  return 1;
}

int XResizeWindow(Display*, Window w, unsigned int width, unsigned int height) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_window(w);
  if (!d) return 0;
  SIZE outer = outer_size(width, height);
  // Delivers WM_SIZE at once, which usually resizes the back buffer already.
  SetWindowPos(d->hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOMOVE);
  if ((d = find_window(w))) resize_dib(*d, int(width), int(height));
  return 1;
}

int XMoveWindow(Display*, Window w, int x, int y) {
  Lock lock(xwin32::g_mu);
  if (DrawableImpl* d = find_window(w))
    SetWindowPos(d->hwnd, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
  return 1;
}

int XMoveResizeWindow(Display* display, Window w, int x, int y, unsigned int width,
                      unsigned int height) {
  Lock lock(xwin32::g_mu);
  XMoveWindow(display, w, x, y);
  return XResizeWindow(display, w, width, height);
}

int XRaiseWindow(Display*, Window w) {
  Lock lock(xwin32::g_mu);
  if (DrawableImpl* d = find_window(w)) {
    SetWindowPos(d->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(d->hwnd);
  }
  return 1;
}

int XSetWindowBackground(Display*, Window w, unsigned long background_pixel) {
  Lock lock(xwin32::g_mu);
  DrawableImpl* d = find_drawable(w);
  if (!d) return 0;
  d->background = background_pixel;
  return 1;
}

int XFlush(Display*) {
  Lock lock(xwin32::g_mu);
  if (xwin32::g_display) ++xwin32::g_display->request;
  for (auto& d : xwin32::g_drawables)
    if (d->is_window && d->mapped && d->hwnd && d->hdc && d->unshown) present(*d);
  GdiFlush();
  return 0;
}
