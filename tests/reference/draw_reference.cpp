// The Win32 backend measured against the real Xlib. This one program is built twice: against
// libX11, run on an X server, and against the backend, run under Wine. Both builds draw the same
// cases into one pixmap, each case in a cell of its own, and write the pixmap as a PPM file; the
// X11 build then compares the two pictures cell by cell.
//
//   draw_reference OUT.ppm                    draw every case and write the picture
//   draw_reference --compare X11.ppm W32.ppm  compare; exit 1 when a case differs beyond its bound
//
// Most cases must match pixel for pixel. A few have a bound instead, where the backend draws
// through GDI by design and GDI rasterises differently from the X server; each says why. Left out
// are the calls whose results differ on purpose: a 1-bit XPutImage (X paints the GC's colours, the
// backend writes the values 0 and 1), an arc with a zero sweep (nothing in X, the whole ellipse in
// the backend), a zero-width XClearArea (X clears to the window's edge, the backend nothing), and
// text (other fonts altogether).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/cards.h"
#include "quorvel/xlib.h"

namespace {

constexpr int kCell = 40, kColumns = 6;
constexpr unsigned long kGround = 0xf0f0f0, kInk = 0x2040c0, kOther = 0xc04020;

struct Canvas {
  Display* display;
  Pixmap pixmap;
  GC gc;
  int x, y;  // top-left of the case's cell
};

struct Case {
  const char* name;
  int bound;        // differing pixels allowed in the cell
  const char* why;  // the reason for a non-zero bound
  void (*draw)(Canvas&);
};

// A GC of its own for each case, so no state leaks from one case into the next.
GC fresh_gc(Canvas& c, unsigned long foreground = kInk) {
  XFreeGC(c.display, c.gc);
  c.gc = XCreateGC(c.display, c.pixmap, 0, nullptr);
  XSetForeground(c.display, c.gc, foreground);
  XSetBackground(c.display, c.gc, kGround);
  return c.gc;
}

void lines_of_width(Canvas& c, unsigned width) {
  GC gc = fresh_gc(c);
  XSetLineAttributes(c.display, gc, width, LineSolid, CapButt, JoinMiter);
  const int x = c.x, y = c.y;
  XDrawLine(c.display, c.pixmap, gc, x + 4, y + 4, x + 34, y + 4);     // horizontal
  XDrawLine(c.display, c.pixmap, gc, x + 4, y + 8, x + 4, y + 34);     // vertical
  XDrawLine(c.display, c.pixmap, gc, x + 10, y + 10, x + 34, y + 34);  // 45 degrees
  XDrawLine(c.display, c.pixmap, gc, x + 34, y + 10, x + 24, y + 14);  // shallow, leftwards
}

const Case kCases[] = {
    {"points", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       for (int i = 0; i < 8; ++i)
         XDrawPoint(c.display, c.pixmap, gc, c.x + 3 + 4 * i, c.y + 3 + i);
       XPoint walk[] = {{short(c.x + 5), short(c.y + 20)}, {3, 1}, {3, 1}, {-1, 5}, {0, 0}};
       XDrawPoints(c.display, c.pixmap, gc, walk, 5, CoordModePrevious);
     }},
    {"lines_width_0", 0, "", [](Canvas& c) { lines_of_width(c, 0); }},
    {"lines_width_1", 4,
     "X draws width 1 as a wide line, whose butt caps stop short of the end point; the backend "
     "draws widths 0 and 1 alike, with both end points, so each of the 4 lines has one more pixel",
     [](Canvas& c) { lines_of_width(c, 1); }},
    {"lines_width_2", 40,
     "the end pixel set after LineTo lies beyond X's butt cap, and GDI's geometric pen makes "
     "sloped lines a pixel thicker",
     [](Canvas& c) { lines_of_width(c, 2); }},
    {"lines_width_3", 50,
     "the end pixel set after LineTo lies beyond X's butt cap, and GDI's geometric pen rounds the "
     "edges of sloped lines its own way",
     [](Canvas& c) { lines_of_width(c, 3); }},
    {"polyline", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XPoint path[] = {{short(c.x + 4), short(c.y + 4)},
                        {short(c.x + 30), short(c.y + 4)},
                        {short(c.x + 30), short(c.y + 30)},
                        {short(c.x + 8), short(c.y + 30)}};
       XDrawLines(c.display, c.pixmap, gc, path, 4, CoordModeOrigin);
     }},
    {"rectangles", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XDrawRectangle(c.display, c.pixmap, gc, c.x + 2, c.y + 2, 30, 20);
       XDrawRectangle(c.display, c.pixmap, gc, c.x + 6, c.y + 26, 0, 0);
       XDrawRectangle(c.display, c.pixmap, gc, c.x + 10, c.y + 26, 1, 5);
       XRectangle more[] = {{short(c.x + 20), short(c.y + 26), 10, 8},
                            {short(c.x + 24), short(c.y + 28), 2, 2}};
       XDrawRectangles(c.display, c.pixmap, gc, more, 2);
     }},
    {"fills", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XFillRectangle(c.display, c.pixmap, gc, c.x + 2, c.y + 2, 17, 9);
       XFillRectangle(c.display, c.pixmap, gc, c.x + 25, c.y + 3, 1, 1);
       XSetForeground(c.display, gc, kOther);
       XRectangle more[] = {{short(c.x + 5), short(c.y + 15), 30, 4},
                            {short(c.x + 12), short(c.y + 22), 3, 15}};
       XFillRectangles(c.display, c.pixmap, gc, more, 2);
     }},
    {"polygons", 70,
     "GDI's Polygon also strokes the outline with the pen, so the right and bottom edges that X "
     "leaves out of a fill are painted",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XPoint triangle[] = {{short(c.x + 3), short(c.y + 3)}, {30, 4}, {-22, 14}};
       XFillPolygon(c.display, c.pixmap, gc, triangle, 3, Convex, CoordModePrevious);
       XPoint square[] = {{short(c.x + 8), short(c.y + 26)},
                          {short(c.x + 20), short(c.y + 26)},
                          {short(c.x + 20), short(c.y + 36)},
                          {short(c.x + 8), short(c.y + 36)}};
       XFillPolygon(c.display, c.pixmap, gc, square, 4, Convex, CoordModeOrigin);
     }},
    {"arcs", 60,
     "GDI traces the curve and rounds the arc's end points its own way, and a filled arc is "
     "also stroked with the pen on the outline's box, one pixel larger than X's fill",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XDrawArc(c.display, c.pixmap, gc, c.x + 2, c.y + 2, 20, 14, 0, 360 * 64);
       XDrawArc(c.display, c.pixmap, gc, c.x + 24, c.y + 2, 12, 12, 0, 180 * 64);
       XFillArc(c.display, c.pixmap, gc, c.x + 2, c.y + 20, 16, 16, 0, 360 * 64);
       XFillArc(c.display, c.pixmap, gc, c.x + 20, c.y + 20, 16, 16, 90 * 64, 90 * 64);
     }},
    {"clip_rectangles", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XRectangle clip[] = {{2, 2, 10, 6}, {20, 10, 4, 20}, {0, 30, 40, 3}};
       XSetClipRectangles(c.display, gc, c.x, c.y, clip, 3, Unsorted);
       XFillRectangle(c.display, c.pixmap, gc, c.x + 4, c.y + 4, 30, 30);
       XDrawLine(c.display, c.pixmap, gc, c.x, c.y + 35, c.x + 39, c.y);
     }},
    {"clip_mask", 0, "",
     [](Canvas& c) {
       // A checker of 2 x 2 squares, 16 x 8 pixels, and a cross-shaped mask.
       static const char checker[] = {
           0x33, 0x33, 0x33, 0x33, char(0xcc), char(0xcc), char(0xcc), char(0xcc),
           0x33, 0x33, 0x33, 0x33, char(0xcc), char(0xcc), char(0xcc), char(0xcc)};
       static const char cross[] = {0x18, 0x18, 0x7e, 0x7e, 0x18, 0x18};
       GC gc = fresh_gc(c);
       Pixmap mask = XCreateBitmapFromData(c.display, c.pixmap, checker, 16, 8);
       XSetClipMask(c.display, gc, mask);
       XSetClipOrigin(c.display, gc, c.x + 3, c.y + 3);
       XFillRectangle(c.display, c.pixmap, gc, c.x, c.y, kCell, kCell);
       Pixmap plus = XCreateBitmapFromData(c.display, c.pixmap, cross, 8, 6);
       XSetClipMask(c.display, gc, plus);
       XSetClipOrigin(c.display, gc, c.x + 20, c.y + 20);
       XDrawLine(c.display, c.pixmap, gc, c.x, c.y + 22, c.x + 39, c.y + 22);
       XFillRectangle(c.display, c.pixmap, gc, c.x + 23, c.y + 20, 2, 10);
       XFreePixmap(c.display, mask);
       XFreePixmap(c.display, plus);
     }},
    {"copy_area", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       XFillRectangle(c.display, c.pixmap, gc, c.x + 2, c.y + 2, 8, 8);
       XSetForeground(c.display, gc, kOther);
       XFillRectangle(c.display, c.pixmap, gc, c.x + 4, c.y + 4, 3, 3);
       XCopyArea(c.display, c.pixmap, c.pixmap, gc, c.x + 2, c.y + 2, 10, 10, c.x + 6, c.y + 6);
       XRectangle clip[] = {{short(c.x + 20), short(c.y + 20), 6, 20}};
       XSetClipRectangles(c.display, gc, 0, 0, clip, 1, Unsorted);
       XCopyArea(c.display, c.pixmap, c.pixmap, gc, c.x, c.y, 16, 16, c.x + 16, c.y + 20);
     }},
    {"put_image", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       const int w = 12, h = 10;
       Visual* visual = QVXDefaultVisual(c.display, 0);
       const int depth = QVXDefaultDepth(c.display, 0);
       auto* data = static_cast<char*>(calloc(size_t(w) * h, 4));
       XImage* image =
           XCreateImage(c.display, visual, unsigned(depth), ZPixmap, 0, data, w, h, 32, 0);
       for (int y = 0; y < h; ++y)
         for (int x = 0; x < w; ++x)
           XPutPixel(image, x, y,
                     (unsigned long)(x * 20) << 16 | (unsigned long)(y * 25) << 8 | 0x80);
       XPutImage(c.display, c.pixmap, gc, image, 0, 0, c.x + 2, c.y + 2, w, h);
       XPutImage(c.display, c.pixmap, gc, image, 4, 3, c.x + 20, c.y + 4, 6, 5);
       XRectangle clip[] = {{short(c.x + 6), short(c.y + 22), 4, 4}};
       XSetClipRectangles(c.display, gc, 0, 0, clip, 1, Unsorted);
       XPutImage(c.display, c.pixmap, gc, image, 0, 0, c.x + 2, c.y + 20, w, h);
       XDestroyImage(image);
     }},
    // XClearArea works on windows only, so this case draws into a window of its own and copies
    // the result into its cell.
    {"clear_area", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       Window w = XCreateSimpleWindow(c.display, QVXRootWindow(c.display, 0), 0, 0, kCell, kCell, 0,
                                      0, kOther);
       XSelectInput(c.display, w, ExposureMask);
       XMapWindow(c.display, w);
       XEvent event;
       for (int i = 0; i < 200; ++i) {  // wait for the first Expose, at most 2 s
         if (XCheckTypedEvent(c.display, Expose, &event)) break;
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
       }
       XFillRectangle(c.display, w, gc, 0, 0, kCell, kCell);
       XClearArea(c.display, w, 4, 4, 12, 8, False);
       XClearArea(c.display, w, 30, 20, 20, 30, False);  // runs past the window's edges
       // Left out: a zero width, which X stretches to the window's right edge and the backend
       // treats as an empty area.
       XSync(c.display, False);
       XImage* image = XGetImage(c.display, w, 0, 0, kCell, kCell, AllPlanes, ZPixmap);
       if (image) {
         XPutImage(c.display, c.pixmap, gc, image, 0, 0, c.x, c.y, kCell, kCell);
         XDestroyImage(image);
       }
       XDestroyWindow(c.display, w);
     }},
    // A card blended over stripes: its partly transparent ring is read back and put as an
    // image, its opaque core filled, so the fills must give exactly the colours the image would.
    {"card", 0, "",
     [](Canvas& c) {
       GC gc = fresh_gc(c);
       for (int i = 0; i < kCell; i += 4) {
         XSetForeground(c.display, gc, i % 8 ? kInk : kOther);
         XFillRectangle(c.display, c.pixmap, gc, c.x, c.y + i, kCell, 2);
       }
       Design& design = xf::design_ref();
       design.card_border = 1;
       design.shadow_dy = 2;
       design.shadow_blur = 4;
       design.shadow_alpha = 0.6;
       xf::draw_card(c.display, c.pixmap, gc, c.x + 8, c.y + 8, c.x + 30, c.y + 26, 6,
                     {250, 200, 90}, {40, 60, 200}, {10, 10, 10}, 1.0, nullptr);
     }},
};
constexpr int kCaseCount = int(sizeof kCases / sizeof kCases[0]);
constexpr int kWidth = kCell * kColumns;
constexpr int kHeight = kCell * ((kCaseCount + kColumns - 1) / kColumns);

using Picture = std::vector<unsigned long>;  // kWidth x kHeight pixels 0xRRGGBB

bool write_ppm(const char* path, const Picture& picture) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", kWidth, kHeight);
  for (unsigned long p : picture) {
    const unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8),
                                  (unsigned char)p};
    std::fwrite(rgb, 1, 3, f);
  }
  return std::fclose(f) == 0;
}

bool read_ppm(const char* path, Picture& picture) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  int w = 0, h = 0, max = 0;
  bool ok = std::fscanf(f, "P6 %d %d %d", &w, &h, &max) == 3 && std::fgetc(f) != EOF &&
            w == kWidth && h == kHeight && max == 255;
  picture.assign(size_t(kWidth) * kHeight, 0);
  for (size_t i = 0; ok && i < picture.size(); ++i) {
    unsigned char rgb[3];
    ok = std::fread(rgb, 1, 3, f) == 3;
    picture[i] = (unsigned long)rgb[0] << 16 | (unsigned long)rgb[1] << 8 | rgb[2];
  }
  std::fclose(f);
  return ok;
}

int draw(const char* out) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "error: cannot open the display.\n");
    return 1;
  }
  const int depth = QVXDefaultDepth(display, 0);
  Pixmap pixmap =
      XCreatePixmap(display, QVXRootWindow(display, 0), kWidth, kHeight, unsigned(depth));
  Canvas canvas = {display, pixmap, XCreateGC(display, pixmap, 0, nullptr), 0, 0};
  XSetForeground(display, canvas.gc, kGround);
  XFillRectangle(display, pixmap, canvas.gc, 0, 0, kWidth, kHeight);
  for (int i = 0; i < kCaseCount; ++i) {
    canvas.x = i % kColumns * kCell;
    canvas.y = i / kColumns * kCell;
    kCases[i].draw(canvas);
  }
  XSync(display, False);
  XImage* image = XGetImage(display, pixmap, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "error: cannot read the pixmap back.\n");
    return 1;
  }
  Picture picture;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) picture.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  XFreeGC(display, canvas.gc);
  XFreePixmap(display, pixmap);
  XCloseDisplay(display);
  if (!write_ppm(out, picture)) {
    std::fprintf(stderr, "error: cannot write %s.\n", out);
    return 1;
  }
  return 0;
}

// One character a pixel: '.' the ground, '#' the ink, 'o' the other ink, '?' anything else.
char glyph(unsigned long p) {
  return p == kGround ? '.' : p == kInk ? '#' : p == kOther ? 'o' : '?';
}

int compare(const char* x11_path, const char* w32_path) {
  Picture x11, w32;
  if (!read_ppm(x11_path, x11) || !read_ppm(w32_path, w32)) {
    std::fprintf(stderr, "error: cannot read %s and %s as pictures of the cases.\n", x11_path,
                 w32_path);
    return 1;
  }
  int failed = 0;
  for (int i = 0; i < kCaseCount; ++i) {
    const int x0 = i % kColumns * kCell, y0 = i / kColumns * kCell;
    int differing = 0;
    for (int y = y0; y < y0 + kCell; ++y)
      for (int x = x0; x < x0 + kCell; ++x)
        differing += x11[size_t(y) * kWidth + x] != w32[size_t(y) * kWidth + x];
    const Case& c = kCases[i];
    const bool ok = differing <= c.bound;
    std::printf("%-16s %4d differing pixels, %4d allowed%s\n", c.name, differing, c.bound,
                ok ? "" : "  FAILED");
    if (c.bound && ok) std::printf("%16s (%s)\n", "", c.why);
    if (ok) continue;
    ++failed;
    std::printf("  Xlib%*sWin32\n", kCell - 2, "");
    for (int y = y0; y < y0 + kCell; ++y) {
      std::string left, right;
      for (int x = x0; x < x0 + kCell; ++x) {
        left += glyph(x11[size_t(y) * kWidth + x]);
        right += glyph(w32[size_t(y) * kWidth + x]);
      }
      std::printf("  %s  %s\n", left.c_str(), right.c_str());
    }
  }
  std::printf("%d of %d cases within their bounds\n", kCaseCount - failed, kCaseCount);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return draw(argv[1]);
  if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: draw_reference OUT.ppm | draw_reference --compare X11.ppm W32.ppm\n");
  return 2;
}
