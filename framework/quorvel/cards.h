// Cards: a rounded rectangle with a vertical gradient, a thin border, anti-aliased edges and a
// soft drop shadow, rendered in software, cached under every parameter and blended onto a
// drawable over whatever it already shows.
//
// Index of this file:
// [SECTION] Types and the card cache
// [SECTION] Geometry: margin, signed distance, coverage
// [SECTION] Rasteriser (opaque and transparent renderings)
// [SECTION] Blending a cached card onto a drawable
// [SECTION] Compositing on the server (XRender)
// [SECTION] draw_card
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <vector>

#include "pen.h"
#include "retained.h"
#include "scale.h"
#include "themes.h"
#include "xlib.h"

//-------------------------------------------------------------------------------------------------
// [SECTION] Types and the card cache
//-------------------------------------------------------------------------------------------------

struct CardSpec {
  int w = 0;
  int h = 0;
  int radius = 0;
  int border = 0;
  int shadow_dy = 0;
  int shadow_blur = 0;
  double shadow_alpha = 0;
  Srgb top;
  Srgb bottom;
  Srgb border_color;
  Srgb backdrop;
};

// The same eleven values as the CardSpec it was made from: CardKey{spec}.
struct CardKey : CardSpec {
  bool operator==(const CardKey& o) const {
    auto same = [](Srgb a, Srgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    return w == o.w && h == o.h && radius == o.radius && border == o.border &&
           shadow_dy == o.shadow_dy && shadow_blur == o.shadow_blur &&
           shadow_alpha == o.shadow_alpha && same(top, o.top) && same(bottom, o.bottom) &&
           same(border_color, o.border_color) && same(backdrop, o.backdrop);
  }
};

// FNV-1a 64, one field at a time.
struct CardKeyHash {
  size_t operator()(const CardKey& k) const {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](uint64_t v) {
      h ^= v;
      h *= 0x100000001b3ull;
    };
    auto mix_int = [&mix](int v) { mix(uint64_t(int64_t(v))); };
    auto mix_colour = [&mix_int](Srgb c) {
      mix_int(int(unsigned(c.r) << 16 | unsigned(c.g) << 8 | unsigned(c.b)));
    };
    mix_int(k.w);
    mix_int(k.h);
    mix_int(k.radius);
    mix_int(k.border);
    mix_int(k.shadow_dy);
    mix_int(k.shadow_blur);
    mix(uint64_t(std::hash<double>{}(k.shadow_alpha)));
    mix_colour(k.top);
    mix_colour(k.bottom);
    mix_colour(k.border_color);
    mix_colour(k.backdrop);
    return size_t(h);
  }
};

// A rectangle of a card bitmap, in bitmap pixels, right and bottom edges excluded.
struct CardRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  long long area() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
};

// One rectangle of a card's opaque core, all of one colour (0x00RRGGBB).
struct CardFill {
  CardRect rect;
  uint32_t pixel = 0;
};

struct CachedCard {
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, straight alpha
  int w = 0;
  int h = 0;
  int margin = 0;
  // Found once per bitmap (xf::card_detail::lay_out) so that a warm draw moves only what it must:
  // outside `shown` every word has alpha 0 (the screen stays as it is), inside `core` every word
  // has alpha 255 (nothing to read back), and `core_fills` paint the core in solid rectangles.
  CardRect shown;
  CardRect core;
  std::vector<CardFill> core_fills;
};

namespace xf {

constexpr size_t kCardCacheLimit = 1024;

inline std::unordered_map<CardKey, CachedCard, CardKeyHash>& card_cache() {
  static std::unordered_map<CardKey, CachedCard, CardKeyHash> cache;
  return cache;
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Geometry: margin, signed distance, coverage
//-------------------------------------------------------------------------------------------------

// Room around the card for the shadow (and a little for the anti-aliased edge).
inline int card_margin(const CardSpec& s) {
  return s.shadow_alpha > 0 ? std::abs(s.shadow_dy) + s.shadow_blur + 2 : 2;
}

namespace card_detail {

// Distance from a pixel centre to a rounded box, negative inside; (px, py) is relative to the
// box centre, (hw, hh) are its half sizes.
inline double signed_distance(double px, double py, double hw, double hh, double r) {
  const double qx = std::fabs(px) - (hw - r);
  const double qy = std::fabs(py) - (hh - r);
  const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

inline double smoothstep(double u) {
  if (u >= 1) return 1;
  if (u <= 0) return 0;
  return u * u * (3 - 2 * u);
}

inline int mix_channel(int from, int to, double k) {
  return int(std::lround(from + (to - from) * k));
}

inline uint32_t pack(int r, int g, int b) {
  return uint32_t(r & 255) << 16 | uint32_t(g & 255) << 8 | uint32_t(b & 255);
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Rasteriser (opaque and transparent renderings)
//-------------------------------------------------------------------------------------------------

// One template for both renderings so that the geometry cannot drift apart between them.
template <bool kOpaque>
std::vector<uint32_t> rasterise(const CardSpec& s, int& out_w, int& out_h) {
  const int m = card_margin(s);
  const int bw = std::max(s.w + 2 * m, 0), bh = std::max(s.h + 2 * m, 0);
  out_w = bw;
  out_h = bh;
  std::vector<uint32_t> px(size_t(bw) * size_t(bh));

  const double hw = s.w / 2.0, hh = s.h / 2.0, r = s.radius;
  const bool shadowed = s.shadow_alpha > 0;
  const double blur = std::max(s.shadow_blur, 1);
  // Interior columns (shortcut): r < x < w - r - 1 and border < x < w - border - 1.
  const int in_x0 = std::max(s.radius, s.border) + 1;
  const int in_x1 = std::min(s.w - s.radius - 1, s.w - s.border - 1) - 1;

  for (int j = 0; j < bh; ++j) {
    const int y = j - m;
    double t = s.h < 2 ? 0.0 : double(y) / (s.h - 1);
    t = std::min(std::max(t, 0.0), 1.0);
    const int rr = mix_channel(s.top.r, s.bottom.r, t);
    const int rg = mix_channel(s.top.g, s.bottom.g, t);
    const int rb = mix_channel(s.top.b, s.bottom.b, t);
    const uint32_t row_word = (kOpaque ? 0u : 0xFF000000u) | pack(rr, rg, rb);
    const double py = y + 0.5 - hh;
    const double py_shadow = y - s.shadow_dy + 0.5 - hh;
    uint32_t* row = px.data() + size_t(j) * size_t(bw);

    auto edge_pixel = [&](int x) -> uint32_t {
      const double pxc = x + 0.5 - hw;
      double cover_s = 0;
      if (shadowed) {
        const double sd_s = signed_distance(pxc, py_shadow, hw, hh, r);
        cover_s = smoothstep(0.5 - sd_s / blur) * s.shadow_alpha;
      }
      const double sd = signed_distance(pxc, py, hw, hh, r);
      const double p = std::min(0.5 - sd, 1.0);
      int cr = rr, cg = rg, cb = rb;
      if (s.border > 0 && sd > -s.border && p > 0) {
        const double k = std::min(std::max((sd + s.border) / s.border, 0.0), 1.0);
        cr = mix_channel(cr, s.border_color.r, k);
        cg = mix_channel(cg, s.border_color.g, k);
        cb = mix_channel(cb, s.border_color.b, k);
      }
      if (kOpaque) {
        const int sr = int(std::lround(s.backdrop.r * (1 - cover_s)));
        const int sg = int(std::lround(s.backdrop.g * (1 - cover_s)));
        const int sb = int(std::lround(s.backdrop.b * (1 - cover_s)));
        if (p <= 0) return pack(sr, sg, sb);
        return pack(mix_channel(sr, cr, p), mix_channel(sg, cg, p), mix_channel(sb, cb, p));
      }
      if (p <= 0) return cover_s > 0 ? uint32_t(std::lround(255 * cover_s)) << 24 : 0u;
      const double a = cover_s * (1 - p) + p;
      const double f = p / a;
      return uint32_t(std::lround(255 * a)) << 24 |
             pack(int(std::lround(cr * f)), int(std::lround(cg * f)), int(std::lround(cb * f)));
    };

    const bool interior_row = s.border < y && y < s.h - s.border - 1;
    if (!interior_row || in_x0 > in_x1) {
      for (int i = 0; i < bw; ++i) row[i] = edge_pixel(i - m);
      continue;
    }
    for (int i = 0; i < in_x0 + m; ++i) row[i] = edge_pixel(i - m);
    std::fill(row + in_x0 + m, row + in_x1 + m + 1, row_word);
    for (int i = in_x1 + m + 1; i < bw; ++i) row[i] = edge_pixel(i - m);
  }
  return px;
}

}  // namespace card_detail

// Opaque: 0x00RRGGBB, shadow and card composed over the CardSpec backdrop.
inline std::vector<uint32_t> render_card(const CardSpec& spec, int& out_w, int& out_h) {
  return card_detail::rasterise<true>(spec, out_w, out_h);
}

// Transparent: 0xAARRGGBB with straight alpha; fully transparent pixels are 0.
inline std::vector<uint32_t> render_card_rgba(const CardSpec& spec, int& out_w, int& out_h) {
  return card_detail::rasterise<false>(spec, out_w, out_h);
}

//-------------------------------------------------------------------------------------------------
// [SECTION] Blending a cached card onto a drawable
//-------------------------------------------------------------------------------------------------

namespace card_detail {

// Puts 32-bit words at (x, y); the words stay owned by the caller.
inline bool put_words(Display* display, Drawable d, GC gc, std::vector<uint32_t>& words, int w,
                      int h, int x, int y) {
  const int screen = QVXDefaultScreen(display);
  XImage* image = XCreateImage(
      display, QVXDefaultVisual(display, screen), unsigned(QVXDefaultDepth(display, screen)),
      ZPixmap, 0, reinterpret_cast<char*>(words.data()), unsigned(w), unsigned(h), 32, 0);
  if (!image) return false;
  image->byte_order = LSBFirst;
  XPutImage(display, d, gc, image, 0, 0, x, y, unsigned(w), unsigned(h));
  image->data = nullptr;
  XDestroyImage(image);
  return true;
}

// The frame's pixmap is always readable and needs no trap; a window may not be (QVX above).
inline XImage* get_image(Display* display, Drawable d, int x, int y, int w, int h, bool trap) {
  if (trap) return QVXGetImageTrapped(display, d, x, y, w, h);
  return XGetImage(display, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
}

inline uint32_t blend_word(uint32_t card, uint32_t screen) {
  const uint32_t a = card >> 24;
  if (a == 255) return card & 0xFFFFFFu;
  if (a == 0) return screen & 0xFFFFFFu;
  const uint32_t na = 255 - a;
  const uint32_t r = (((card >> 16) & 255) * a + ((screen >> 16) & 255) * na) / 255;
  const uint32_t g = (((card >> 8) & 255) * a + ((screen >> 8) & 255) * na) / 255;
  const uint32_t b = ((card & 255) * a + (screen & 255) * na) / 255;
  return r << 16 | g << 8 | b;
}

inline CardRect intersect(CardRect a, CardRect b) {
  const CardRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                   std::min(a.y1, b.y1)};
  return r.empty() ? CardRect{} : r;
}

// Finds the shown box, the opaque core and its fills of a freshly rendered bitmap.
inline void lay_out(CachedCard& c) {
  auto row_of = [&c](int j) { return c.pixels.data() + size_t(j) * size_t(c.w); };
  CardRect shown{c.w, c.h, 0, 0};
  for (int j = 0; j < c.h; ++j) {
    const uint32_t* row = row_of(j);
    int first = 0, last = c.w - 1;
    while (first < c.w && (row[first] >> 24) == 0) ++first;
    if (first == c.w) continue;
    while ((row[last] >> 24) == 0) --last;
    shown = {std::min(shown.x0, first), std::min(shown.y0, j), std::max(shown.x1, last + 1), j + 1};
  }
  c.shown = shown.empty() ? CardRect{} : shown;

  // The largest rectangle of alpha-255 words: for each row, the largest rectangle under the
  // histogram of opaque runs ending there (a stack of rising heights).
  const CardRect& s = c.shown;
  const int n = s.x1 - s.x0;
  std::vector<int> height(size_t(n) + 1, 0), rising;  // height[n] stays 0 and empties the stack
  long long best = 0;
  c.core = CardRect{};
  for (int j = s.y0; j < s.y1; ++j) {
    const uint32_t* row = row_of(j) + s.x0;
    for (int i = 0; i < n; ++i)
      height[size_t(i)] = (row[i] >> 24) == 255 ? height[size_t(i)] + 1 : 0;
    rising.clear();
    for (int i = 0; i <= n; ++i) {
      while (!rising.empty() && height[size_t(rising.back())] >= height[size_t(i)]) {
        const int top = height[size_t(rising.back())];
        rising.pop_back();
        const int left = rising.empty() ? 0 : rising.back() + 1;
        if (static_cast<long long>(top) * (i - left) > best) {
          best = static_cast<long long>(top) * (i - left);
          c.core = {s.x0 + left, j + 1 - top, s.x0 + i, j + 1};
        }
      }
      rising.push_back(i);
    }
  }

  // Runs of one colour along each core row; a run that repeats the one above it (the gradient
  // changes slowly) grows that rectangle instead of starting a new one.
  c.core_fills.clear();
  std::vector<size_t> above, here;
  for (int j = c.core.y0; j < c.core.y1; ++j) {
    const uint32_t* row = row_of(j);
    here.clear();
    size_t k = 0;
    for (int x = c.core.x0; x < c.core.x1;) {
      int end = x + 1;
      while (end < c.core.x1 && row[end] == row[x]) ++end;
      const uint32_t pixel = row[x] & 0xFFFFFFu;
      while (k < above.size() && c.core_fills[above[k]].rect.x0 < x) ++k;
      if (k < above.size() && c.core_fills[above[k]].rect.x0 == x &&
          c.core_fills[above[k]].rect.x1 == end && c.core_fills[above[k]].pixel == pixel) {
        c.core_fills[above[k]].rect.y1 = j + 1;
        here.push_back(above[k]);
      } else {
        c.core_fills.push_back({CardRect{x, j, end, j + 1}, pixel});
        here.push_back(c.core_fills.size() - 1);
      }
      x = end;
    }
    std::swap(above, here);
  }
}

// The shown box without the core, as four disjoint bands: above, below, left and right of it.
inline std::array<CardRect, 4> ring(const CachedCard& c) {
  const CardRect s = c.shown, k = c.core;
  if (k.empty()) return {s, CardRect{}, CardRect{}, CardRect{}};
  return {CardRect{s.x0, s.y0, s.x1, k.y0}, CardRect{s.x0, k.y1, s.x1, s.y1},
          CardRect{s.x0, k.y0, k.x0, k.y1}, CardRect{k.x1, k.y0, s.x1, k.y1}};
}

// Blends the words of `band` over the screen pixels held by `image`, whose top-left pixel lies
// under bitmap pixel (ix, iy), into `out`.
inline void blend_band(const CachedCard& card, XImage* image, int ix, int iy, CardRect band,
                       std::vector<uint32_t>& out) {
  const int w = band.x1 - band.x0, h = band.y1 - band.y0;
  out.resize(size_t(w) * size_t(h));
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  const int sx = band.x0 - ix;
  for (int j = 0; j < h; ++j) {
    const uint32_t* src =
        card.pixels.data() + size_t(band.y0 + j) * size_t(card.w) + size_t(band.x0);
    uint32_t* dst = out.data() + size_t(j) * size_t(w);
    const int sy = band.y0 + j - iy;
    if (direct) {
      const auto* screen = reinterpret_cast<const uint32_t*>(
                               image->data + size_t(sy) * size_t(image->bytes_per_line)) +
                           sx;
      for (int i = 0; i < w; ++i) dst[i] = blend_word(src[i], screen[i]);
    } else {
      for (int i = 0; i < w; ++i)
        dst[i] = blend_word(src[i], uint32_t(XGetPixel(image, sx + i, sy)));
    }
  }
}

// A read-back waits for the server's reply; on Xvfb that wait costs about as much as moving this
// many more pixels, so the bands are read one by one only when that saves more than the waits.
constexpr long long kReadBackWaitPixels = 8192;

// The screen under the ring of a card whose bitmap lies at (ox, oy), read back all at once (the
// shown box) or band by band, whichever moves less.
struct ReadBack {
  std::array<CardRect, 4> bands{};  // the ring, clipped to what the drawable shows
  std::array<XImage*, 4> images{};  // images[i] holds the screen under bands[i] ...
  std::array<CardRect, 4> held{};   // ... read from this rectangle of the bitmap
  XImage* whole = nullptr;          // the one image behind every band, when read at once

  ReadBack() = default;
  ReadBack(const ReadBack&) = delete;
  ReadBack& operator=(const ReadBack&) = delete;
  ~ReadBack() { release(); }

  void release() {
    if (whole)
      XDestroyImage(whole);
    else
      for (XImage* image : images)
        if (image) XDestroyImage(image);
    whole = nullptr;
    images.fill(nullptr);
  }

  // False when the server refuses a read; nothing is held then.
  bool read(Display* display, Drawable d, const CachedCard& card, int ox, int oy, CardRect visible,
            bool trap) {
    release();
    const CardRect shown = intersect(card.shown, visible);
    bands = ring(card);
    int reads = 0;
    long long band_pixels = 0;
    for (CardRect& band : bands) {
      band = intersect(band, visible);
      if (band.empty()) continue;
      ++reads;
      band_pixels += band.area();
    }
    auto get = [&](const CardRect& r) {
      return get_image(display, d, ox + r.x0, oy + r.y0, r.x1 - r.x0, r.y1 - r.y0, trap);
    };
    if (reads > 1 && shown.area() <= kReadBackWaitPixels * (reads - 1) + band_pixels) {
      whole = get(shown);
      if (!whole) return false;
      images.fill(whole);
      held.fill(shown);
      return true;
    }
    for (size_t i = 0; i < bands.size(); ++i) {
      if (bands[i].empty()) continue;
      images[i] = get(bands[i]);
      held[i] = bands[i];
      if (!images[i]) {
        release();
        return false;
      }
    }
    return true;
  }
};

}  // namespace card_detail

//-------------------------------------------------------------------------------------------------
// [SECTION] Compositing on the server (XRender)
//-------------------------------------------------------------------------------------------------

// Cards are blended by the server: each bitmap goes up once as a premultiplied ARGB picture and
// every draw composites its ring over the drawable, with no pixels read back. kReadBack blends on
// the client over pixels read from the server, as servers without RENDER need (and the
// benchmarks compare against).
enum class CardBlend { kServer, kReadBack };

inline CardBlend& card_blend_ref() {
  static CardBlend mode = CardBlend::kServer;
  return mode;
}

namespace card_detail {

struct ServerCard {
  Pixmap pixmap = 0;
  Picture picture = 0;
};

// The pictures of one display's cards, by the CardSpec each came from. Emptied with the card
// cache and when the display closes.
struct ServerCards {
  std::unordered_map<CardKey, ServerCard, CardKeyHash> cards;
};

inline std::unordered_map<Display*, ServerCards>& server_cards() {
  static std::unordered_map<Display*, ServerCards> table;
  return table;
}

inline void free_server_cards(Display* display, ServerCards& held) {
  for (auto& [card, server] : held.cards) {
    XRenderFreePicture(display, server.picture);
    XFreePixmap(display, server.pixmap);
  }
  held.cards.clear();
}

inline int forget_closed_display(Display* display, XExtCodes*) {
  server_cards().erase(display);
  return 0;
}

// The display's table, made (and told to forget the display when it closes) on first use.
inline ServerCards& server_cards_of(Display* display) {
  auto [it, added] = server_cards().try_emplace(display);
  if (added) QVXOnCloseDisplay(display, forget_closed_display);
  return it->second;
}

// The premultiplied picture of a bitmap, uploaded on first use; 0 when the server has no RENDER.
inline Picture server_picture(Display* display, Drawable d, const CardKey& key,
                              const CachedCard& card) {
  ServerCards& held = server_cards_of(display);
  auto it = held.cards.find(key);
  if (it != held.cards.end()) return it->second.picture;
  XRenderPictFormat* argb = XRenderFindStandardFormat(display, PictStandardARGB32);
  if (!argb || card.w <= 0 || card.h <= 0) return 0;
  std::vector<uint32_t> words(card.pixels.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t p = card.pixels[i], a = p >> 24;
    auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
    words[i] = a << 24 | pre((p >> 16) & 255) << 16 | pre((p >> 8) & 255) << 8 | pre(p & 255);
  }
  ServerCard server;
  server.pixmap = XCreatePixmap(display, d, unsigned(card.w), unsigned(card.h), 32);
  if (!server.pixmap) return 0;
  GC gc = XCreateGC(display, server.pixmap, 0, nullptr);
  XImage* image = XCreateImage(display, QVXDefaultVisual(display, QVXDefaultScreen(display)), 32,
                               ZPixmap, 0, reinterpret_cast<char*>(words.data()), unsigned(card.w),
                               unsigned(card.h), 32, 0);
  if (image) {
    image->byte_order = LSBFirst;
    XPutImage(display, server.pixmap, gc, image, 0, 0, 0, 0, unsigned(card.w), unsigned(card.h));
    image->data = nullptr;
    XDestroyImage(image);
  }
  XFreeGC(display, gc);
  server.picture = XRenderCreatePicture(display, server.pixmap, argb, 0, nullptr);
  if (!image || !server.picture) {
    if (server.picture) XRenderFreePicture(display, server.picture);
    XFreePixmap(display, server.pixmap);
    return 0;
  }
  held.cards[key] = server;
  return server.picture;
}

// Composites the ring of a card whose bitmap lies at (ox, oy) and copies its core; false when
// the server cannot (no RENDER, a drawable of no known format), with nothing drawn.
inline bool composite(Display* display, Drawable d, const CardKey& key, const CachedCard& card,
                      int ox, int oy) {
  int event_base = 0, error_base = 0;
  if (!XRenderQueryExtension(display, &event_base, &error_base)) return false;
  Picture target = frame_picture(display, d);
  const bool own = !target;
  if (own) {
    XRenderPictFormat* format =
        XRenderFindVisualFormat(display, QVXDefaultVisual(display, QVXDefaultScreen(display)));
    if (!format) return false;
    target = XRenderCreatePicture(display, d, format, 0, nullptr);
    if (!target) return false;
  }
  const Picture source = server_picture(display, d, key, card);
  if (!source) {
    if (own) XRenderFreePicture(display, target);
    return false;
  }
  for (const CardRect& band : ring(card))
    if (!band.empty())
      XRenderComposite(display, PictOpOver, source, None, target, band.x0, band.y0, 0, 0,
                       ox + band.x0, oy + band.y0, unsigned(band.x1 - band.x0),
                       unsigned(band.y1 - band.y0));
  // The opaque core is a plain copy, one request however many rows its gradient has.
  const CardRect& core = card.core;
  if (!core.empty())
    XRenderComposite(display, PictOpSrc, source, None, target, core.x0, core.y0, 0, 0, ox + core.x0,
                     oy + core.y0, unsigned(core.x1 - core.x0), unsigned(core.y1 - core.y0));
  if (own) XRenderFreePicture(display, target);
  return true;
}

}  // namespace card_detail

//-------------------------------------------------------------------------------------------------
// [SECTION] draw_card
//-------------------------------------------------------------------------------------------------

// The cached bitmap for a spec, rendered on a miss; the cache is emptied when it grows too big.
inline const CachedCard& cached_card(const CardSpec& spec) {
  auto& cache = card_cache();
  const CardKey key{spec};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  CachedCard card;
  card.pixels = render_card_rgba(spec, card.w, card.h);
  card.margin = card_margin(spec);
  card_detail::lay_out(card);
  if (cache.size() > kCardCacheLimit) {
    for (auto& [display, held] : card_detail::server_cards())
      card_detail::free_server_cards(display, held);
    cache.clear();
  }
  return cache.emplace(key, std::move(card)).first->second;
}

// False when the caller must draw something else (too small, not a 24-bit TrueColor display,
// the drawable unknown, no image); true when drawn or wholly outside the drawable. Only the
// pixels the card changes are sent, and only those under partly transparent words are read back:
// the opaque core goes out as solid fills, so the GC's foreground and fill style are left changed.
inline bool draw_card(Display* display, Drawable d, GC gc, int x1, int y1, int x2, int y2,
                      int radius, Srgb top, Srgb bottom, Srgb border, double alpha,
                      const Srgb* backdrop) {
  const int w = x2 - x1, h = y2 - y1;
  if (w <= 2 || h <= 2) return false;
  const int screen = QVXDefaultScreen(display);
  const Visual* visual = QVXDefaultVisual(display, screen);
  if (!visual || visual->c_class != TrueColor || QVXDefaultDepth(display, screen) < 24)
    return false;

  const Design& design = xf::design_ref();
  CardSpec spec;
  spec.w = w;
  spec.h = h;
  spec.radius = std::max(std::min(radius, std::min(w, h) / 2), 0);
  spec.border = scaled_line(design.card_border);
  spec.shadow_dy = scaled(design.shadow_dy);
  spec.shadow_blur = scaled(design.shadow_blur);
  spec.shadow_alpha = alpha * design.shadow_alpha;
  spec.top = top;
  spec.bottom = bottom;
  spec.border_color = border;
  spec.backdrop = backdrop ? *backdrop : design.bg;
  const CachedCard& card = cached_card(spec);
  const int ox = x1 - card.margin, oy = y1 - card.margin;
  // A partial frame that misses every pixel this card shows would clip away all of it.
  if (card.shown.empty() || !frame_touches(d, ox + card.shown.x0, oy + card.shown.y0,
                                           ox + card.shown.x1 - 1, oy + card.shown.y1 - 1))
    return true;

  if (card_blend_ref() == CardBlend::kServer &&
      card_detail::composite(display, d, CardKey{spec}, card, ox, oy))
    return true;

  // Unreadable (a window not viewable or hanging off the screen): the card over its backdrop.
  auto opaque_fallback = [&]() {
    int ow, oh;
    std::vector<uint32_t> opaque = render_card(spec, ow, oh);
    return card_detail::put_words(display, d, gc, opaque, ow, oh, ox, oy);
  };

  // What the drawable shows of the bitmap, in bitmap pixels. Its right and bottom edges cost a
  // round trip to learn, so they are asked for only when a read-back is refused: a card inside
  // the drawable, the usual case, is read straight away. Reads come before any write, so a
  // refused attempt leaves nothing to undo.
  CardRect visible{std::max(-ox, 0), std::max(-oy, 0), card.w, card.h};
  card_detail::ReadBack under;
  int frame_w = 0, frame_h = 0;
  if (frame_pixmap_size(d, frame_w, frame_h)) {
    // The frame's size is known and its pixels always readable: clip, read, no fallback needed.
    visible = card_detail::intersect(visible, {0, 0, frame_w - ox, frame_h - oy});
    // In a partial frame only the damage under the card can change.
    int dx1 = ox, dy1 = oy, dx2 = ox + card.w - 1, dy2 = oy + card.h - 1;
    if (frame_damage_bounds(d, dx1, dy1, dx2, dy2))
      visible = card_detail::intersect(visible, {dx1 - ox, dy1 - oy, dx2 - ox + 1, dy2 - oy + 1});
    if (visible.empty()) return true;
    if (!under.read(display, d, card, ox, oy, visible, false)) return opaque_fallback();
  } else if (visible.empty()) {
    return true;
  } else if (!under.read(display, d, card, ox, oy, visible, true)) {
    Window root;
    int gx, gy;
    unsigned gw, gh, gborder, gdepth;
    if (!XGetGeometry(display, d, &root, &gx, &gy, &gw, &gh, &gborder, &gdepth)) return false;
    visible = card_detail::intersect(visible, {0, 0, int(gw) - ox, int(gh) - oy});
    if (visible.empty()) return true;
    if (!under.read(display, d, card, ox, oy, visible, true)) return opaque_fallback();
  }

  // Kept between draws: a fresh buffer of a panel's size costs more in page faults than the blend.
  static std::vector<uint32_t> blended;
  for (size_t i = 0; i < under.bands.size(); ++i) {
    const CardRect& band = under.bands[i];
    if (band.empty()) continue;
    card_detail::blend_band(card, under.images[i], under.held[i].x0, under.held[i].y0, band,
                            blended);
    if (!card_detail::put_words(display, d, gc, blended, band.x1 - band.x0, band.y1 - band.y0,
                                ox + band.x0, oy + band.y0))
      return false;
  }

  bool foreground_set = false;
  uint32_t foreground = 0;
  for (const CardFill& fill : card.core_fills) {
    const CardRect r = card_detail::intersect(fill.rect, visible);
    if (r.empty()) continue;
    if (!foreground_set || fill.pixel != foreground) {
      set_brush(display, gc, fill.pixel);
      foreground = fill.pixel;
      foreground_set = true;
    }
    XFillRectangle(display, d, gc, ox + r.x0, oy + r.y0, unsigned(r.x1 - r.x0),
                   unsigned(r.y1 - r.y0));
  }
  return true;
}

}  // namespace xf
