// Cards: a rounded rectangle with a vertical gradient, a thin border, anti-aliased edges and a
// soft drop shadow, rendered in software, cached under every parameter and blended onto a
// drawable over whatever it already shows.
//
// Index of this file:
// [SECTION] Types and the card cache
// [SECTION] Geometry: margin, signed distance, coverage
// [SECTION] Rasteriser (opaque and transparent renderings)
// [SECTION] Blending a cached card onto a drawable
// [SECTION] draw_card
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <vector>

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

// The same eleven values as the spec it was made from: CardKey{spec}.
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

struct CachedCard {
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, straight alpha
  int w = 0;
  int h = 0;
  int margin = 0;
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

// Opaque: 0x00RRGGBB, shadow and card composed over the spec's backdrop.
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

#ifndef _WIN32
// libX11 reports a refused XGetImage (a window not yet viewable, or hanging off the screen) as an
// X error whose default handler ends the program; trap exactly that request so the opaque
// fallback can run instead. The Win32 backend returns null and raises no errors.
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
#endif

inline XImage* get_image(Display* display, Drawable d, int x, int y, int w, int h) {
#ifdef _WIN32
  return XGetImage(display, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
#else
  trapped_serial() = XNextRequest(display);
  previous_handler() = XSetErrorHandler(trap_get_image_error);
  XImage* image = XGetImage(display, d, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  XSetErrorHandler(previous_handler());
  return image;
#endif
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

// Blends the part of `card` that lies under `image` (placed at (sx, sy) on a bitmap whose origin
// is (ox, oy)) into `out`.
inline void blend_region(const CachedCard& card, XImage* image, int ox, int oy, int sx, int sy,
                         std::vector<uint32_t>& out) {
  const int w = image->width, h = image->height;
  out.resize(size_t(w) * size_t(h));
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  for (int j = 0; j < h; ++j) {
    const uint32_t* src = card.pixels.data() + size_t(sy - oy + j) * size_t(card.w) + (sx - ox);
    uint32_t* dst = out.data() + size_t(j) * size_t(w);
    if (direct) {
      const auto* screen = reinterpret_cast<const uint32_t*>(
          image->data + size_t(j) * size_t(image->bytes_per_line));
      for (int i = 0; i < w; ++i) dst[i] = blend_word(src[i], screen[i]);
    } else {
      for (int i = 0; i < w; ++i) dst[i] = blend_word(src[i], uint32_t(XGetPixel(image, i, j)));
    }
  }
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
  if (cache.size() > kCardCacheLimit) cache.clear();
  return cache.emplace(key, std::move(card)).first->second;
}

// False when the caller must draw something else (too small, not a 24-bit TrueColor display,
// the drawable unknown, no image); true when drawn or wholly outside the drawable.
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
  spec.border = design.card_border;
  spec.shadow_dy = design.shadow_dy;
  spec.shadow_blur = design.shadow_blur;
  spec.shadow_alpha = alpha * design.shadow_alpha;
  spec.top = top;
  spec.bottom = bottom;
  spec.border_color = border;
  spec.backdrop = backdrop ? *backdrop : design.bg;
  const CachedCard& card = cached_card(spec);

  Window root;
  int gx, gy;
  unsigned gw, gh, gborder, gdepth;
  if (!XGetGeometry(display, d, &root, &gx, &gy, &gw, &gh, &gborder, &gdepth)) return false;

  const int ox = x1 - card.margin, oy = y1 - card.margin;
  const int sx = std::max(ox, 0), sy = std::max(oy, 0);
  const int ex = std::min(int(gw), ox + card.w), ey = std::min(int(gh), oy + card.h);
  if (sx >= ex || sy >= ey) return true;

  XImage* image = card_detail::get_image(display, d, sx, sy, ex - sx, ey - sy);
  if (!image) {
    int ow, oh;
    std::vector<uint32_t> opaque = render_card(spec, ow, oh);
    return card_detail::put_words(display, d, gc, opaque, ow, oh, ox, oy);
  }
  // Kept between draws: a fresh buffer of a panel's size costs more in page faults than the blend.
  static std::vector<uint32_t> blended;
  card_detail::blend_region(card, image, ox, oy, sx, sy, blended);
  XDestroyImage(image);
  return card_detail::put_words(display, d, gc, blended, ex - sx, ey - sy, sx, sy);
}

}  // namespace xf
