// The one display: opening and closing it, the shared tables, atoms and the macro stand-ins.
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace xwin32 {
std::recursive_mutex g_mu;
Display* g_display = nullptr;
std::vector<std::unique_ptr<DrawableImpl>> g_drawables;
std::vector<std::unique_ptr<_XGC>> g_gcs;
std::map<Font, FontImpl> g_fonts;
Font g_next_font = 1;
std::unordered_map<uint32_t, std::string> g_key_text;
unsigned long g_presents = 0;
}  // namespace xwin32

const wchar_t kWindowClass[] = L"QuorvelXWin32";

// The published layout on a platform whose long is 32 bits wide.
static_assert(sizeof(Window) == 4 && sizeof(XEvent) == 24 * sizeof(long), "XID or XEvent size");

namespace {
// Atoms are process-wide and outlive the display.
std::map<std::string, Atom> g_atoms;
std::map<Atom, std::string> g_atom_names;
Atom g_next_atom = 100;

void register_window_class() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = wnd_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);  // a second registration after XCloseDisplay fails harmlessly
}
}  // namespace

Display* XOpenDisplay(const char*) {
  Lock lock(xwin32::g_mu);
  if (xwin32::g_display) return xwin32::g_display;
  xwin32::g_display =
      new Display{{0x21, TrueColor, 0xff0000, 0x00ff00, 0x0000ff, 8, 256}, nullptr, 0, {}};
  auto root = std::make_unique<DrawableImpl>();
  root->is_root = true;
  make_dib(*root, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  xwin32::g_drawables.push_back(std::move(root));
  register_window_class();
  xwin32::g_display->default_gc = XCreateGC(xwin32::g_display, 1, 0, nullptr);
  return xwin32::g_display;
}

int XCloseDisplay(Display*) {
  Lock lock(xwin32::g_mu);
  for (auto& d : xwin32::g_drawables) {
    if (d->hwnd) DestroyWindow(d->hwnd);
    d->hwnd = nullptr;
    free_dib(*d);
  }
  xwin32::g_drawables.clear();
  for (auto& entry : xwin32::g_fonts) {
    DeleteObject(entry.second.hfont);
    delete entry.second.info;
  }
  xwin32::g_fonts.clear();
  xwin32::g_gcs.clear();
  delete xwin32::g_display;
  xwin32::g_display = nullptr;
  return 0;
}

Status XInitThreads(void) { return 1; }
void XLockDisplay(Display*) { xwin32::g_mu.lock(); }
void XUnlockDisplay(Display*) { xwin32::g_mu.unlock(); }

unsigned long XNextRequest(Display* display) {
  if (!display) return 0;
  return ++display->request;
}

Bool XQueryExtension(Display*, const char*, int* major_opcode, int* first_event, int* first_error) {
  for (int* out : {major_opcode, first_event, first_error})
    if (out) *out = 0;
  return False;
}

int XFree(void* data) {
  free(data);
  return 1;
}

void XSetWMNormalHints(Display*, Window, XSizeHints*) {}

int QVXDefaultScreen(Display*) { return 0; }
Window QVXRootWindow(Display*, int) { return 1; }
unsigned long QVXBlackPixel(Display*, int) { return 0x000000; }
unsigned long QVXWhitePixel(Display*, int) { return 0xffffff; }
int QVXDefaultDepth(Display*, int) { return 32; }
Visual* QVXDefaultVisual(Display* display, int) { return display ? &display->visual : nullptr; }
GC QVXDefaultGC(Display* display, int) { return display ? display->default_gc : nullptr; }
Colormap QVXDefaultColormap(Display*, int) { return 1; }
int QVXDisplayWidth(Display*, int) { return GetSystemMetrics(SM_CXSCREEN); }
int QVXDisplayHeight(Display*, int) { return GetSystemMetrics(SM_CYSCREEN); }

Atom XInternAtom(Display*, const char* name, Bool only_if_exists) {
  Lock lock(xwin32::g_mu);
  auto found = g_atoms.find(name);
  if (found != g_atoms.end()) return found->second;
  if (only_if_exists) return None;
  Atom atom = g_next_atom++;
  g_atoms[name] = atom;
  g_atom_names[atom] = name;
  return atom;
}

char* XGetAtomName(Display*, Atom atom) {
  Lock lock(xwin32::g_mu);
  auto found = g_atom_names.find(atom);
  if (found == g_atom_names.end()) return nullptr;
  char* copy = static_cast<char*>(malloc(found->second.size() + 1));
  if (copy) memcpy(copy, found->second.c_str(), found->second.size() + 1);
  return copy;
}
