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
          const Rect* all[] = {&l.title,        &l.status,    &l.devices,   &l.table,
                               &l.command_line, &l.top_label, &l.top_entry, &l.refresh,
                               &l.example,      &l.summary,   &l.history};
          for (const Rect* r : all) EXPECT_TRUE(!r->shown() || inside(*r, w, h));
          // The group control and the filter field keep apart from the rest; the field may take
          // the command line's place instead.
          for (const Rect* r : {&l.group, &l.filter}) {
            EXPECT_TRUE(!r->shown() || inside(*r, w, h));
            for (const Rect* b : all)
              if (r != &l.filter || b != &l.command_line) {
                EXPECT_FALSE(overlap(*r, *b));
              }
          }
          EXPECT_FALSE(overlap(l.group, l.filter));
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
          const bool beside = l.history.shown() && l.history.x > l.table.x;
          EXPECT_LE(std::abs(l.table.x - (w - (beside ? l.history.right() : l.table.right()))),
                    std::ceil(s))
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
    Rect table, history;
  } cases[] = {{0, {20, 70, 920, 285}, {20, 361, 920, 145}},
               {2, {20, 106, 920, 261}, {20, 373, 920, 133}},
               {8, {20, 202, 920, 197}, {20, 405, 920, 101}}};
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
                  {l.table, c.table},
                  {l.history, c.history}};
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
    bool user, gpu, type, container;
  } cases[] = {{1920, true, true, true, true},    {960, true, true, true, true},
               {760, true, false, true, true},    {720, true, false, false, true},
               {640, true, false, false, false},  {480, true, false, false, false},
               {300, false, false, false, false}, {200, false, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const Layout l = compute_layout(c.w, 680, 0);
    EXPECT_EQ(l.column_widths[kColUser] > 0, c.user);
    EXPECT_EQ(l.column_widths[kColGpu] > 0, c.gpu);
    EXPECT_EQ(l.column_widths[kColType] > 0, c.type);
    EXPECT_EQ(l.column_widths[kColContainer] > 0, c.container);
  }
}

// SYS MEM takes room only while a row has system memory, and goes first after PEAK when narrow.
TEST(Layout, SystemMemoryColumnOnlyWhenAsked) {
  struct {
    int w;
    bool system_memory, shown;
  } cases[] = {{960, false, false}, {960, true, true}, {880, true, true}, {840, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + (c.system_memory ? " with" : " without"));
    const Layout l = compute_layout(c.w, 680, 0, 1.0, c.system_memory);
    EXPECT_EQ(l.column_widths[kColSysMem] > 0, c.shown);
    EXPECT_GE(l.column_widths[kColCommand], 140);
  }
  EXPECT_GT(compute_layout(760, 680, 0, 1.0, true).column_widths[kColType], 0);
}

TEST(Layout, ScriptTextNamesEveryPlace) {
  const std::string text = layout_text(compute_layout(960, 680, 0));
  EXPECT_NE(text.find("example 290 545 180 34\n"), std::string::npos) << text;
  EXPECT_NE(text.find("top_entry 75 545 60 34\n"), std::string::npos);
  EXPECT_NE(text.find("devices 0 0 0 0\n"), std::string::npos);
  EXPECT_NE(text.find("history 20 361 920 145\n"), std::string::npos);
  EXPECT_NE(text.find("group 490 545 130 34\n"), std::string::npos);
  EXPECT_NE(text.find("filter 640 545 160 34\n"), std::string::npos);
  EXPECT_NE(text.find("end_process 820 545 120 34\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind("columns")), "columns 70 110 44 64 100 0 0 90 0 0 0 200 238\n");
}

// The selected process's graph goes beside a wide table, under a tall one, and is left out
// before the table would lose its rows; the PEAK column goes first when the table is narrow.
TEST(Layout, HistoryPanelBesideOrUnderTheTable) {
  struct {
    int w, h;
    const char* where;  // "beside", "under" or "none"
    bool peak;
  } cases[] = {{3840, 2160, "beside", true},  {1920, 1080, "beside", true},
               {1280, 1024, "beside", false}, {1240, 2000, "beside", false},
               {960, 680, "under", true},     {640, 480, "under", false},
               {480, 360, "none", false},     {200, 150, "none", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.w, c.h, 2));
    const Layout l = compute_layout(c.w, c.h, 2);
    const std::string where = !l.history.shown()        ? "none"
                              : l.history.x > l.table.x ? "beside"
                                                        : "under";
    EXPECT_EQ(where, c.where);
    if (where == "beside") {
      EXPECT_EQ(l.history.y, l.table.y);
      EXPECT_LE(l.history.h, l.table.h);
      // A readable shape, however tall the window.
      EXPECT_GE(l.history.w, 1.5 * l.history.h - 1);
      EXPECT_LE(l.history.w, 3 * l.history.h + 1);
    } else if (where == "under") {
      EXPECT_EQ(l.history.w, l.table.w);
      EXPECT_GT(l.history.y, l.table.bottom());
    }
    EXPECT_EQ(l.column_widths[kColPeak] > 0, c.peak);
  }
}

}  // namespace
