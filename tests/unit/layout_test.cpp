// The table of places: everything inside the window at every accepted size, nothing overlapping,
// the classic places at 960x680, device lines that fit or scroll, and columns that fill the table.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "layout.h"

namespace {

bool inside(const Rect& r, int w, int h) {
  return r.x >= 0 && r.y >= 0 && r.right() <= w && r.bottom() <= h;
}

bool overlap(const Rect& a, const Rect& b) {
  return a.shown() && b.shown() && a.x < b.right() && b.x < a.right() && a.y < b.bottom() &&
         b.y < a.bottom();
}

std::string name(int w, int h, int devices) {
  return std::to_string(w) + "x" + std::to_string(h) + " with " + std::to_string(devices) + " GPUs";
}

// At every scale; in a window smaller than the smallest one at scale 1 grown by the factor, the
// factor gives way.
TEST(Layout, EverythingInsideTheWindowAndApartAtEverySize) {
  const int widths[] = {200, 201, 239, 320, 479, 480, 640, 960, 1280, 1920, 3840, 7680};
  const int heights[] = {150, 151, 299, 300, 360, 519, 520, 680, 1080, 2160, 4320};
  for (double s : {1.0, 1.5, 2.0})
    for (int w : widths)
      for (int h : heights)
        for (int devices : {0, 1, 2, 8, 64}) {
          SCOPED_TRACE(name(w, h, devices) + " at scale " + std::to_string(s));
          const Layout l = compute_layout(w, h, devices, s);
          const Rect* all[] = {&l.title,     &l.status,    &l.devices, &l.table,   &l.command_line,
                               &l.top_label, &l.top_entry, &l.refresh, &l.example, &l.summary};
          for (const Rect* r : all) EXPECT_TRUE(!r->shown() || inside(*r, w, h));
          for (const Rect* a : all)
            for (const Rect* b : all)
              if (a != b) {
                EXPECT_FALSE(overlap(*a, *b));
              }
          int sum = 0;
          for (int c : l.column_widths) sum += c;
          EXPECT_EQ(sum, std::max(0, l.table.w - 4));
          const double fit = std::min(s, std::max(1.0, std::min(w / 200.0, h / 150.0)));
          // The controls and the status line are always there; the table spans the width.
          for (const Rect* r : {&l.status, &l.top_entry, &l.refresh, &l.example, &l.summary})
            EXPECT_TRUE(r->shown());
          EXPECT_GE(l.top_entry.w, 40 * fit - 1);
          EXPECT_GE(l.example.w, 120 * fit - 1);
          EXPECT_LE(std::abs(l.table.x - (w - l.table.right())), std::ceil(s))
              << "the factor's rounding";
          EXPECT_LE(l.table.x, 20 * fit + 1);
          EXPECT_GE(l.table.h, (20 + 4 + 18) * fit - 1) << "at least one row";
          for (TableColumn c : {kColPid, kColMem, kColCommand})
            EXPECT_GT(l.column_widths[size_t(c)], 40 * fit - 1) << kColumnCaptions[c];
          // Device lines shown fit, and their columns never exceed what is needed.
          EXPECT_LE(l.device_lines * l.device_columns, devices + l.device_columns - 1);
          EXPECT_LE(std::abs(l.devices.h - l.device_lines * l.device_line_height), l.device_lines);
        }
}

// A window twice the default at scale 2 (192 DPI) has every place of the default, doubled.
TEST(Layout, ScaledWindowHasTheDefaultPlacesGrown) {
  for (double s : {1.5, 2.0}) {
    SCOPED_TRACE(s);
    const Layout one = compute_layout(960, 680, 2);
    const Layout big = compute_layout(int(960 * s), int(680 * s), 2, s);
    const std::pair<const Rect*, const Rect*> places[] = {
        {&one.title, &big.title}, {&one.status, &big.status},       {&one.devices, &big.devices},
        {&one.table, &big.table}, {&one.top_entry, &big.top_entry}, {&one.summary, &big.summary}};
    for (const auto& [a, b] : places) {
      EXPECT_EQ(b->x, std::lround(a->x * s));
      EXPECT_EQ(b->y, std::lround(a->y * s));
      EXPECT_EQ(b->right(), std::lround(a->right() * s));
      EXPECT_EQ(b->bottom(), std::lround(a->bottom() * s));
    }
    EXPECT_EQ(big.device_line_height, std::lround(16 * s));
    EXPECT_EQ(big.column_widths[kColPid], std::lround(70 * s));
  }
}

TEST(Layout, DefaultWindowKeepsTheClassicPlaces) {
  struct {
    int devices;
    Rect table;
  } cases[] = {{0, {20, 70, 920, 436}}, {2, {20, 106, 920, 400}}, {8, {20, 202, 920, 304}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    const Layout l = compute_layout(960, 680, c.devices);
    struct {
      const Rect& got;
      Rect want;
    } places[] = {{l.title, {20, 12, 920, 26}},
                  {l.status, {20, 40, 920, 26}},
                  {l.top_label, {20, 545, 50, 34}},
                  {l.top_entry, {75, 545, 60, 34}},
                  {l.refresh, {150, 545, 120, 34}},
                  {l.example, {290, 545, 180, 34}},
                  {l.summary, {20, 600, 920, 28}},
                  {l.command_line, {20, 508, 920, 20}},
                  {l.table, c.table}};
    for (const auto& p : places) {
      EXPECT_EQ(p.got.x, p.want.x);
      EXPECT_EQ(p.got.y, p.want.y);
      EXPECT_EQ(p.got.w, p.want.w);
      EXPECT_EQ(p.got.h, p.want.h);
    }
    EXPECT_EQ(l.device_lines, c.devices) << "every GPU has its own full-width line";
    EXPECT_EQ(l.device_columns, 1);
  }
}

TEST(Layout, ManyGpusGoSideBySideOrScroll) {
  struct {
    int w, h, devices;
    int columns, lines;
  } cases[] = {
      {1920, 1080, 8, 1, 8},  // room enough for a line each
      {1920, 600, 8, 2, 4},   // lower: two side by side
      {960, 520, 8, 2, 4},    // the width allows two columns
      {480, 360, 8, 1, 4},    // one column, the list scrolls through 8 lines
      {200, 150, 8, 1, 0},    // no room: the table and controls first
      {7680, 700, 64, 4, 9},  // four columns at most, then it scrolls
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.w, c.h, c.devices));
    const Layout l = compute_layout(c.w, c.h, c.devices);
    EXPECT_EQ(l.device_columns, c.columns);
    EXPECT_EQ(l.device_lines, c.lines);
    if (c.lines > 0) {
      EXPECT_EQ(l.table.y, l.devices.bottom() + 4);
    }
  }
}

TEST(Layout, NarrowTablesLeaveOutTheLeastNeededColumnsFirst) {
  struct {
    int w;
    bool user, gpu, type;
  } cases[] = {{1920, true, true, true},  {960, true, true, true},   {640, true, true, true},
               {560, true, false, true},  {480, true, false, false}, {300, false, false, false},
               {200, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const Layout l = compute_layout(c.w, 680, 0);
    EXPECT_EQ(l.column_widths[kColUser] > 0, c.user);
    EXPECT_EQ(l.column_widths[kColGpu] > 0, c.gpu);
    EXPECT_EQ(l.column_widths[kColType] > 0, c.type);
  }
}

// SYS MEM takes room only while a row has system memory, and is the first to go when narrow.
TEST(Layout, SystemMemoryColumnOnlyWhenAsked) {
  struct {
    int w;
    bool system_memory, shown;
  } cases[] = {{960, false, false}, {960, true, true}, {720, true, true}, {640, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.system_memory ? " with" : " without"));
    const Layout l = compute_layout(c.w, 680, 0, 1.0, c.system_memory);
    EXPECT_EQ(l.column_widths[kColSysMem] > 0, c.shown);
    EXPECT_GE(l.column_widths[kColCommand], 140);
  }
  EXPECT_GT(compute_layout(560, 680, 0, 1.0, true).column_widths[kColType], 0);
}

TEST(Layout, ScriptTextNamesEveryPlace) {
  const std::string text = layout_text(compute_layout(960, 680, 0));
  EXPECT_NE(text.find("example 290 545 180 34\n"), std::string::npos) << text;
  EXPECT_NE(text.find("top_entry 75 545 60 34\n"), std::string::npos);
  EXPECT_NE(text.find("devices 0 0 0 0\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind("columns")), "columns 70 110 44 64 100 0 528 0 0 0\n");
}

}  // namespace
