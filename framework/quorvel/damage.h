// Damage: what the next frame has to redraw. Every frame, each part of the window (a widget, or a
// row or a cell of a table) is reported with a key, a signature of everything its drawing depends
// on, and the rectangle its drawing can change. A part that is new, gone, moved or whose signature
// changed damages its old and its new rectangle. The frame then clears and redraws only inside the
// damage, with every widget that reaches into it drawing clipped to it, so the pixels come out as
// a whole redraw would make them, and presents only the damage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "scale.h"
#include "style.h"
#include "themes.h"
#include "xlib.h"

// FNV-1a 64 over the values a drawing depends on, one at a time.
struct QvSignature {
  uint64_t value = 14695981039346656037ull;

  QvSignature& add_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      value ^= p[i];
      value *= 0x100000001b3ull;
    }
    return *this;
  }
  QvSignature& add(long long v) { return add_bytes(&v, sizeof v); }
  QvSignature& add(int v) { return add((long long)v); }
  QvSignature& add(unsigned long v) { return add((long long)v); }
  QvSignature& add(bool v) { return add((long long)v); }
  QvSignature& add(double v) { return add_bytes(&v, sizeof v); }
  QvSignature& add(const void* p) { return add((long long)(uintptr_t)p); }
  // The length first, so that "ab","c" and "a","bc" differ.
  QvSignature& add(const std::string& s) {
    return add((long long)s.size()).add_bytes(s.data(), s.size());
  }
  QvSignature& add(Srgb c) { return add(c.r).add(c.g).add(c.b); }
  QvSignature& add(const SStyle& s) {
    add(s.bg).add(s.bg_alt).add(s.border).add(s.fg);
    add(s.bg_rgb).add(s.bg_alt_rgb).add(s.border_rgb).add(s.fg_rgb);
    return add(s.has_rgb).add(s.radius).add(s.border_width).add((const void*)s.font);
  }
  template <class A, class B, class... Rest>
  QvSignature& add(const A& a, const B& b, const Rest&... rest) {
    add(a);
    return add(b, rest...);
  }
};

// A key for part `n` (and `m`) of the object at `owner`.
inline uint64_t qv_part_key(const void* owner, long long n = 0, long long m = 0) {
  return QvSignature{}.add(owner).add(n).add(m).value;
}

// The rectangle from (x1, y1) to (x2, y2), both edges included, grown by `margin` on every side.
inline XRectangle qv_part_rect(int x1, int y1, int x2, int y2, int margin = 0) {
  x1 -= margin;
  y1 -= margin;
  x2 += margin;
  y2 += margin;
  if (x2 < x1 || y2 < y1) return XRectangle{};
  const int lo = -32768, hi = 32767;
  x1 = std::clamp(x1, lo, hi);
  y1 = std::clamp(y1, lo, hi);
  x2 = std::clamp(x2, x1, hi);
  y2 = std::clamp(y2, y1, hi);
  return XRectangle{short(x1), short(y1), (unsigned short)std::min(x2 - x1 + 1, 65535),
                    (unsigned short)std::min(y2 - y1 + 1, 65535)};
}

namespace xf {

// How far any widget's drawing can reach beyond its rectangle: a card's shadow and anti-aliased
// edge, or a two-pixel outline.
inline int drawing_margin() {
  const Design& d = design_ref();
  return std::max(3, scaled(std::abs(d.shadow_dy) + std::max(d.shadow_blur, 0)) + 3);
}

// What every drawing depends on beyond a widget's own members: the theme and its design values
// and whether the rounded look is on.
inline uint64_t look_signature() {
  const Design& d = design_ref();
  QvSignature s;
  s.add((const void*)qv_theme_active_ref(), d.enabled, d.card_radius_scale, d.control_radius_scale,
        d.inset_scale, d.radius_base, d.card_border, d.shadow_dy, d.shadow_blur);
  s.add(d.shadow_alpha, d.lighten, d.darken, d.bg, qv_rounded_disabled_by_env());
  return s.add(ui_scale()).value;
}

}  // namespace xf

// The parts of the last frame and the damage of the next one.
class QvDamage {
 public:
  // Starts a frame's reports; a changed look damages everything.
  void start(uint64_t look) {
    ++frame_;
    rects_.clear();
    everything_ = everything_ || look != look_;
    look_ = look;
  }

  void report(uint64_t key, uint64_t signature, XRectangle rect) {
    auto [it, added] = parts_.try_emplace(key, Part{signature, rect, frame_});
    Part& part = it->second;
    if (!added && part.frame == frame_) return;  // reported twice: the first report holds
    if (added || part.signature != signature || !same(part.rect, rect)) {
      if (!added) damage(part.rect);
      damage(rect);
    }
    part = Part{signature, rect, frame_};
  }

  // Ends the reports: a part that was not reported this time is gone, and so is its drawing.
  void finish() {
    for (auto it = parts_.begin(); it != parts_.end();) {
      if (it->second.frame == frame_) {
        ++it;
        continue;
      }
      damage(it->second.rect);
      it = parts_.erase(it);
    }
    merge();
  }

  // After finish: the frame must be redrawn whole (the first frame, or the look changed).
  bool everything() const { return everything_; }
  // After finish: the damaged rectangles, disjoint rows merged where they line up.
  const std::vector<XRectangle>& rects() const { return rects_; }
  // The frame was drawn as asked: from now on only changes damage.
  void drawn() { everything_ = false; }
  // The next frame is drawn whole, whatever changed.
  void invalidate() { everything_ = true; }
  // Forgets every part (the window's contents were rebuilt).
  void clear() {
    parts_.clear();
    rects_.clear();
    everything_ = true;
  }

 private:
  struct Part {
    uint64_t signature;
    XRectangle rect;
    unsigned frame;
  };

  static bool same(XRectangle a, XRectangle b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  }

  void damage(XRectangle r) {
    if (r.width && r.height) rects_.push_back(r);
  }

  // Drops rectangles inside another and joins ones of the same columns that touch top to bottom
  // (the cells of one column, row after row), so the clip stays short.
  void merge() {
    auto inside = [](XRectangle a, XRectangle b) {
      return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width &&
             a.y + a.height <= b.y + b.height;
    };
    std::sort(rects_.begin(), rects_.end(), [](XRectangle a, XRectangle b) {
      return a.x != b.x ? a.x < b.x : a.width != b.width ? a.width < b.width : a.y < b.y;
    });
    std::vector<XRectangle> kept;
    for (const XRectangle& r : rects_) {
      if (!kept.empty()) {
        XRectangle& last = kept.back();
        if (last.x == r.x && last.width == r.width && r.y <= last.y + last.height) {
          const int bottom = std::max(last.y + last.height, r.y + r.height);
          last.height = (unsigned short)std::min(bottom - last.y, 65535);
          continue;
        }
      }
      kept.push_back(r);
    }
    // Equal rectangles were joined above, so no two contain each other.
    rects_.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
      bool covered = false;
      for (size_t j = 0; j < kept.size() && !covered; ++j)
        covered = j != i && inside(kept[i], kept[j]);
      if (!covered) rects_.push_back(kept[i]);
    }
  }

  std::unordered_map<uint64_t, Part> parts_;
  std::vector<XRectangle> rects_;
  uint64_t look_ = 0;
  unsigned frame_ = 0;
  bool everything_ = true;
};
