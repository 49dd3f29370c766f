// The program as a person uses it: click, type, look at the table, cover and uncover the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app_run.h"
#include "layout.h"
#include "table_pixels.h"
#include "temp_dir.h"
#include "tool_lines.h"

namespace {

const char* const kMockTable =
    "    PID      GPU MEM  COMMAND\n"
    "   2345     8.00 GiB  llama-server\n"
    "   1234     2.00 GiB  chrome\n"
    "   3456     1.00 GiB  blender\n"
    "   4567      512 MiB  python3\n"
    "   5678      256 MiB  Xorg\n"
    "selftest: ok (5 mock GPU processes)\n";

bool near(uint32_t a, uint32_t b, int tolerance = 6) {
  for (int shift : {0, 8, 16})
    if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > tolerance) return false;
  return true;
}

// The default window's places; the controls sit where they are whatever the number of GPUs.
const Layout kDefault = compute_layout(960, 680, 0);

class Person {
 public:
  Person(AppRun& app, Window w, const Layout& layout = kDefault)
      : app_(app), w_(w), layout_(layout) {}
  void xdotool(std::vector<std::string> args, double seconds = 10) {
    args.insert(args.begin(), "xdotool");
    ChildProcess::Options o;
    o.env["DISPLAY"] = app_.display_name();
    RunResult r = run_command(args, o, seconds);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void click(int x, int y) {
    xdotool({"mousemove", "--window", std::to_string(w_), std::to_string(x), std::to_string(y),
             "click", "1"});
  }
  void click(const Rect& r) { click(r.center_x(), r.center_y()); }
  void show_example_data() { click(layout_.example); }
  void refresh() { click(layout_.refresh); }
  void set_top(const std::string& n) {
    click(layout_.top_entry);
    xdotool({"key", "End", "BackSpace", "BackSpace", "BackSpace"});
    xdotool({"type", n});
  }
  // Waits until stdout has grown past `from` and holds `text`; returns what came after `from`.
  std::string output_after(size_t from, const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      app_.process().drain(0.05);
      const std::string& out = app_.process().out();
      if (out.size() > from && out.find(text, from) != std::string::npos) return out.substr(from);
    }
    return app_.process().out().substr(std::min(from, app_.process().out().size()));
  }
  // Keys go to the window under the pointer.
  void keys(std::vector<std::string> names) {
    std::vector<std::string> args = {"mousemove", "--window", std::to_string(w_), "5", "5", "key"};
    args.insert(args.end(), names.begin(), names.end());
    xdotool(args);
  }
  // The table's rows with text, where the layout for `devices` GPUs puts the table.
  // The rows the table shows once the program has drawn them (on a busy machine it may take a
  // while to get there; a table that stays empty says 0 after two seconds).
  int rows(int devices = 0) {
    int n = 0;
    for (int i = 0; i < 14 && n == 0; ++i) {
      settle();
      n = count_table_rows(app_.display(), w_, table(devices));
    }
    return n;
  }
  TableGeometry table(int devices) const {
    return table_at(compute_layout(layout_.width, layout_.height, devices).table);
  }
  void settle() {
    XSync(app_.display(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the program draw
  }

 private:
  AppRun& app_;
  Window w_;
  Layout layout_;
};

size_t lines_in(const std::string& path) { return split_lines(read_file(path)).size(); }

// Waits until the file has at least `n` lines; returns how many it has.
size_t wait_for_lines(const std::string& path, size_t n, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (lines_in(path) < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return lines_in(path);
}

double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string rest = stat.substr(stat.rfind(')') + 2);
  unsigned long long utime = 0, stime = 0;
  std::sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
              &stime);
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

TEST(MainWindowE2E, LiveExampleTopCountAndRefresh) {
  std::string me = std::to_string(getpid());
  ToolLines lines(me + ", 700\n  1, 2048\n# not a process\n4194300 , 300\n");
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LINES"] = lines.file();
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u) << app.process().err();
  Person person(app, w);

  std::string live = person.output_after(0, "4194300");
  EXPECT_NE(live.find("      1     2.00 GiB  "), std::string::npos) << live;
  EXPECT_NE(live.find("      700 MiB  e2e_tests\n"), std::string::npos) << live;
  EXPECT_NE(live.find("4194300      300 MiB  ?\n"), std::string::npos) << live;
  EXPECT_EQ(person.rows(), 3);

  size_t mark = app.process().out().size();
  person.show_example_data();
  EXPECT_EQ(person.output_after(mark, "selftest"), kMockTable);
  EXPECT_EQ(person.rows(2), 5);

  person.set_top("3");
  mark = app.process().out().size();
  person.show_example_data();
  std::string three = person.output_after(mark, "selftest");
  EXPECT_EQ(three.find("python3"), std::string::npos) << three;
  EXPECT_NE(three.find("blender\nselftest: ok (5 mock GPU processes)\n"), std::string::npos);
  EXPECT_EQ(person.rows(2), 3);

  person.set_top("2");
  mark = app.process().out().size();
  person.refresh();
  std::string again = person.output_after(mark, "e2e_tests");
  EXPECT_NE(again.find("      1     2.00 GiB  "), std::string::npos) << again;
  EXPECT_EQ(again.find("4194300"), std::string::npos) << "the third row is past the top 2";
  EXPECT_EQ(person.rows(), 2);

  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

TEST(MainWindowE2E, FailingToolEndsInTheProbe) {
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_STATUS"] = "9";
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  std::string out = person.output_after(0, "vramtally: ");
  // This machine has no amdgpu node, so the probe says no GPU was found.
  EXPECT_EQ(out, "vramtally: no GPU found (no nvidia-smi output, no amdgpu sysfs node)\n");
  EXPECT_EQ(person.rows(), 0);
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

// What a task bar matches the window by: its class (the desktop entry's StartupWMClass), the
// process behind it and an icon of 16, 32 and 48 pixels.
TEST(MainWindowE2E, WindowTellsItsClassPidAndIcon) {
  AppRun app;
  ASSERT_TRUE(app.start({}, {}, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Display* d = app.display();
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(d, w, &hint));
  EXPECT_STREQ(hint.res_name, "vramtally");
  EXPECT_STREQ(hint.res_class, "Vramtally");
  XFree(hint.res_name);
  XFree(hint.res_class);
  auto cardinals = [&](const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        data && format == 32)
      out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (data) XFree(data);
    return out;
  };
  const std::vector<long> pid = cardinals("_NET_WM_PID");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(pid[0], long(app.process().pid()));
  const std::vector<long> icon = cardinals("_NET_WM_ICON");
  size_t at = 0;
  for (long size : {16, 32, 48}) {
    ASSERT_LT(at + 2, icon.size());
    EXPECT_EQ(icon[at], size);
    EXPECT_EQ(icon[at + 1], size);
    at += 2 + size_t(size * size);
  }
  EXPECT_EQ(at, icon.size());
  ASSERT_TRUE(app.close());
}

// Scribbles over the window from outside, then exposes one rectangle inside the table.
// A copy of the whole last frame repairs everything; a copy of the exposed rectangle repairs
// only that; a full redraw draws a whole new frame, its background included.
TEST(MainWindowE2E, ExposeIsAnsweredAsTheRenderModeSays) {
  struct {
    const char* mode;
    bool table_repaired, background_repaired;
  } cases[] = {{"retained", true, true}, {"dirty", false, false}, {"immediate", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AppRun app;
    ChildProcess::Options o;
    o.env["SMI_STANDIN_STATUS"] = "1";
    ASSERT_TRUE(app.start({"--render-mode", c.mode}, o, kStandInToolDir));
    Window w = app.wait_window();
    ASSERT_NE(w, 0u);
    Display* d = app.display();
    Person person(app, w);
    person.output_after(0, "vramtally: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint32_t table_before = window_pixel(d, w, 600, 300);
    const uint32_t background_before = window_pixel(d, w, 5, 5);

    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, 0xff00ff);
    XFillRectangle(d, w, gc, 580, 280, 40, 40);  // inside the table, outside the exposed area
    XFillRectangle(d, w, gc, 0, 0, 12, 12);      // bare window background
    XFreeGC(d, gc);
    XClearArea(d, w, 100, 300, 60, 60, True);  // exposes only this rectangle
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_EQ(window_pixel(d, w, 600, 300) == table_before, c.table_repaired);
    EXPECT_EQ(window_pixel(d, w, 5, 5) == background_before, c.background_repaired);
    EXPECT_NE(window_pixel(d, w, 130, 330), 0xff00ffu);
    ASSERT_TRUE(app.close());
    EXPECT_EQ(app.process().exit_code(), 0);
  }
}

TEST(MainWindowE2E, ThemeColoursShowInTheWindow) {
  struct {
    std::vector<std::string> args;
    uint32_t table, entry;
  } cases[] = {
      {{}, 0xffffff, 0xffffff},
      {{"--theme", "gruvbox-dark"}, 0x3c3836, 0x3c3836},
      {{"--theme", "github-light"}, 0xf6f8fa, 0xf6f8fa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppRun app;
    ASSERT_TRUE(app.start(c.args, {}, kStandInToolDir));
    Window w = app.wait_window();
    ASSERT_NE(w, 0u);
    Person person(app, w);
    person.output_after(0, "vramtally: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window_pixel(app.display(), w, 600, 300), c.table);
    // The entry's face is shaded from top to bottom when themed; its middle is the base colour.
    EXPECT_TRUE(near(window_pixel(app.display(), w, 105, 562), c.entry))
        << std::hex << window_pixel(app.display(), w, 105, 562);
    ASSERT_TRUE(app.close());
  }
}

TEST(MainWindowE2E, TwoHundredClicksThenACleanClose) {
  AppRun app;
  ASSERT_TRUE(app.start({}, {}, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  person.output_after(0, "vramtally: ");
  std::vector<std::string> args;
  for (int i = 0; i < 100; ++i) {
    for (const Rect* r : {&kDefault.example, &kDefault.refresh}) {
      args.insert(args.end(),
                  {"mousemove", "--window", std::to_string(w), std::to_string(r->center_x()),
                   std::to_string(r->center_y()), "click", "1"});
    }
  }
  person.xdotool(args, 90);
  ASSERT_TRUE(app.close(60));
  const std::string& out = app.process().out();
  // Under the address sanitizer a leak would turn the status non-zero.
  EXPECT_EQ(app.process().exit_code(), 0) << app.process().err().substr(0, 2000);
  size_t selftests = 0;
  for (size_t p = out.find("selftest"); p != std::string::npos; p = out.find("selftest", p + 1))
    ++selftests;
  EXPECT_EQ(selftests, 100u);
}

// At each size the entry and both buttons are inside the window and answer, and the table's
// frame runs from one margin to the other; flat without a theme, rounded with one.
TEST(MainWindowE2E, EveryPlaceFollowsTheWindowSize) {
  struct {
    const char* theme;  // nullptr: no theme, the flat look
    uint32_t frame;     // the table's frame: the style's border colour
  } looks[] = {{nullptr, 0x3c3c3c}, {"github-dark", 0xe6edf3}};
  const std::pair<int, int> sizes[] = {{200, 150}, {480, 360}, {960, 680}, {1920, 1080}};
  for (const auto& look : looks) {
    for (auto [width, height] : sizes) {
      const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
      SCOPED_TRACE(geometry + " " + (look.theme ? look.theme : "flat"));
      TempDir dir;
      const std::string log = dir.file("calls");
      AppRun app(2000, 1200);
      ChildProcess::Options o;
      o.env["SMI_STANDIN_LOG"] = log;
      std::vector<std::string> args = {"--geometry", geometry};
      if (look.theme) args.insert(args.end(), {"--theme", look.theme});
      ASSERT_TRUE(app.start(args, o, kStandInToolDir));
      Window w = app.wait_window();
      ASSERT_NE(w, 0u);
      const Layout l = compute_layout(width, height, 0);
      Person person(app, w, l);
      person.output_after(0, "vramtally: ");
      person.settle();
      XWindowAttributes attrs;
      ASSERT_TRUE(XGetWindowAttributes(app.display(), w, &attrs));
      EXPECT_EQ(attrs.width, width);
      EXPECT_EQ(attrs.height, height);
      for (const Rect* r : {&l.top_entry, &l.refresh, &l.example}) {
        EXPECT_TRUE(r->shown());
        EXPECT_GE(r->x, 0);
        EXPECT_GE(r->y, 0);
        EXPECT_LE(r->right(), width);
        EXPECT_LE(r->bottom(), height);
      }
      // The table's frame at both margins, the bare window just outside it.
      const int y = l.table.y + l.table.h - 3;
      Display* d = app.display();
      EXPECT_EQ(window_pixel(d, w, l.table.x, y), look.frame)
          << std::hex << window_pixel(d, w, l.table.x, y);
      EXPECT_EQ(window_pixel(d, w, l.table.right() - 1, y), look.frame);
      EXPECT_NE(window_pixel(d, w, l.table.x - 1, y), look.frame);
      EXPECT_NE(window_pixel(d, w, l.table.right(), y), look.frame);

      // The entry takes a count, the example button shows that many rows, Refresh asks again.
      person.set_top("2");
      size_t mark = app.process().out().size();
      person.show_example_data();
      std::string shown = person.output_after(mark, "selftest");
      EXPECT_NE(shown.find("chrome\nselftest"), std::string::npos) << shown;
      EXPECT_EQ(person.rows(2), std::min(2, person.table(2).rows_visible()));
      const size_t calls = lines_in(log);
      person.refresh();
      EXPECT_EQ(wait_for_lines(log, calls + 1), calls + 1);
      ASSERT_TRUE(app.close());
      EXPECT_EQ(app.process().exit_code(), 0);
    }
  }
}

// Pixels of one row band across the PID, USER and GPU cells.
std::vector<uint32_t> row_pixels(Display* d, Window w, const TableGeometry& t, int k) {
  std::vector<uint32_t> out;
  XImage* img = XGetImage(d, w, t.x + 4, t.row_top(k) + 1, 200, t.row - 2, AllPlanes, ZPixmap);
  if (!img) return out;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) out.push_back(uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF);
  XDestroyImage(img);
  return out;
}

TEST(MainWindowE2E, HeaderClicksReorderTheRows) {
  AppRun app;
  ASSERT_TRUE(app.start({}, {}, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  person.output_after(0, "vramtally: ");
  person.show_example_data();
  person.output_after(0, "selftest");
  ASSERT_EQ(person.rows(2), 5);
  const TableGeometry t = person.table(2);
  Display* d = app.display();
  std::vector<std::vector<uint32_t>> before;
  for (int k = 0; k < 5; ++k) before.push_back(row_pixels(d, w, t, k));
  // By memory: 2345 (selected), 1234, 3456, 4567, 5678. By pid, 1234 and 2345 change places,
  // the selection going with its row; by pid again the order reverses.
  const Layout l = compute_layout(960, 680, 2);
  person.click(l.table.x + 20, l.table.y + 10);
  person.settle();
  EXPECT_EQ(row_pixels(d, w, t, 0), before[1]);
  EXPECT_EQ(row_pixels(d, w, t, 1), before[0]);
  EXPECT_EQ(row_pixels(d, w, t, 2), before[2]);
  person.click(l.table.x + 20, l.table.y + 10);
  person.settle();
  EXPECT_EQ(row_pixels(d, w, t, 0), before[4]);
  EXPECT_EQ(row_pixels(d, w, t, 3), before[0]);
  EXPECT_EQ(row_pixels(d, w, t, 4), before[1]);
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

TEST(MainWindowE2E, UpAndDownMoveTheSelectionBand) {
  AppRun app;
  ASSERT_TRUE(app.start({}, {}, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  person.output_after(0, "vramtally: ");
  person.show_example_data();
  person.output_after(0, "selftest");
  // The flat look's band: its selection colour moved toward the accent until it stands 3:1
  // from the white rows.
  const uint32_t band = 0x6092d4, plain = 0xffffff;
  auto selected_row = [&] {
    person.settle();
    int found = -1;
    for (int k = 0; k < 5; ++k) {
      const uint32_t fill = table_row_fill(app.display(), w, k, person.table(2));
      if (fill == band)
        found = found < 0 ? k : 99;
      else
        EXPECT_EQ(fill, plain) << k;
    }
    return found;
  };
  EXPECT_EQ(selected_row(), 0);
  struct {
    std::vector<std::string> keys;
    int row;
  } steps[] = {{{"Down"}, 1},
               {{"Down", "Down"}, 3},
               {{"Up"}, 2},
               {{"Down", "Down", "Down"}, 4},
               {{"Up", "Up", "Up", "Up", "Up"}, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.keys));
    person.keys(s.keys);
    EXPECT_EQ(selected_row(), s.row);
  }
  ASSERT_TRUE(app.close());
}

TEST(MainWindowE2E, F5AndCtrlRTakeANewSnapshot) {
  TempDir dir;
  const std::string log = dir.file("calls");
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LOG"] = log;
  ASSERT_TRUE(app.start({"--refresh", "0"}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  ASSERT_EQ(wait_for_lines(log, 1), 1u);
  person.keys({"F5"});
  EXPECT_EQ(wait_for_lines(log, 2), 2u);
  person.keys({"ctrl+r"});
  EXPECT_EQ(wait_for_lines(log, 3), 3u);
  person.keys({"r", "F4"});  // neither is a refresh
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines_in(log), 3u);
  ASSERT_TRUE(app.close());
}

// The snapshots come by themselves: every --refresh seconds, every 2 s without it, none after the
// first with --refresh 0; between them the window uses no CPU, and a timed snapshot prints nothing.
TEST(MainWindowE2E, RefreshTimerAndIdleWindow) {
  struct {
    std::vector<std::string> args;
    size_t snapshots;  // in the first 5 s
    double at_least;   // seconds from the first snapshot to the last of them
  } cases[] = {{{"--refresh", "0.5"}, 5, 1.4}, {{}, 3, 3.5}, {{"--refresh", "0"}, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    const std::string log = dir.file("calls");
    ToolLines lines(std::to_string(getpid()) + ", 700\n");
    AppRun app;
    ChildProcess::Options o;
    o.env["SMI_STANDIN_LOG"] = log;
    o.env["SMI_STANDIN_LINES"] = lines.file();
    ASSERT_TRUE(app.start(c.args, o, kStandInToolDir));
    ASSERT_NE(app.wait_window(), 0u);
    ASSERT_EQ(wait_for_lines(log, 1), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_lines(log, c.snapshots, 5), c.snapshots);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(took, c.at_least) << "no faster than asked";
    // A quiet stretch right after a snapshot, before the next one is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = cpu_seconds(app.process().pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.args.empty() ? 1200 : 150));
    const double idle = cpu_seconds(app.process().pid()) - before;
    EXPECT_LT(idle, 0.005) << "the window used " << idle << " s of CPU between snapshots";
    if (c.snapshots == 1) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(lines_in(log), 1u) << "no snapshot after the first";
    }
    app.process().drain(0.1);
    const std::string& out = app.process().out();
    EXPECT_EQ(out.find("PID"), out.rfind("PID")) << "only the first snapshot is printed:\n" << out;
    ASSERT_TRUE(app.close());
    EXPECT_EQ(app.process().exit_code(), 0);
  }
}

// The pixels of a block of the window, row by row.
std::vector<uint32_t> block_pixels(Display* d, Window w, int x, int y, int width, int height) {
  std::vector<uint32_t> out;
  XImage* img = XGetImage(d, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return out;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) out.push_back(uint32_t(XGetPixel(img, i, j)) & 0xFFFFFF);
  XDestroyImage(img);
  return out;
}

// The topmost pixel of the graph's line (grey in the flat look) in column x of the panel; -1
// without one.
int graph_top(Display* d, Window w, const Rect& panel, int x) {
  const std::vector<uint32_t> column = block_pixels(d, w, x, panel.y, 1, panel.h);
  for (size_t y = 0; y < column.size(); ++y)
    if (column[y] == 0x808080) return panel.y + int(y);
  return -1;
}

// A process whose figure rises and then falls: the graph of the selected process shows both, and
// its PEAK cell keeps the largest figure after the figure fell.
TEST(MainWindowE2E, GraphAndPeakFollowAFigureThatChanges) {
  TempDir dir;
  const std::string log = dir.file("calls");
  const std::string me = std::to_string(getpid());
  ToolLines lines(me + ", 3000\n");
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LOG"] = log;
  o.env["SMI_STANDIN_LINES"] = lines.file();
  ASSERT_TRUE(app.start({"--refresh", "0.5"}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u);
  Person person(app, w);
  const TableGeometry t = table_at(kDefault.table);
  const int cell_y = t.row_top(0) + 1, cell_h = t.row - 2, cell_w = 80;
  // The figures are right-aligned: their cells are compared at their right ends.
  auto cell_x = [](TableColumn c) {
    return column_x(kDefault, c) + kDefault.column_widths[size_t(c)] - 80;
  };
  ASSERT_EQ(wait_for_lines(log, 4), 4u);
  person.settle();
  const std::vector<uint32_t> high =
      block_pixels(app.display(), w, cell_x(kColMem), cell_y, cell_w, cell_h);
  EXPECT_EQ(block_pixels(app.display(), w, cell_x(kColPeak), cell_y, cell_w, cell_h), high)
      << "while the figure is the largest yet, PEAK shows it as GPU MEM does";

  write_file(lines.file(), me + ", 1000\n");
  ASSERT_EQ(wait_for_lines(log, 12), 12u);
  person.settle();
  EXPECT_NE(block_pixels(app.display(), w, cell_x(kColMem), cell_y, cell_w, cell_h), high)
      << "the figure fell";
  EXPECT_EQ(block_pixels(app.display(), w, cell_x(kColPeak), cell_y, cell_w, cell_h), high)
      << "PEAK keeps the largest figure";

  const Rect& panel = kDefault.history;
  const int early = graph_top(app.display(), w, panel, panel.x + panel.w / 8);
  const int late = graph_top(app.display(), w, panel, panel.right() - 20);
  ASSERT_GT(early, 0);
  ASSERT_GT(late, 0);
  EXPECT_LT(early + 20, late) << "the graph is higher while the process held more";
  ASSERT_TRUE(app.close());
}

// Also while a snapshot waits for a slow tool: the window answers and Ctrl+Q ends it at once.
TEST(MainWindowE2E, CtrlQClosesAsTheCloseButtonDoes) {
  for (const char* sleep : {"", "5"}) {
    SCOPED_TRACE(std::string("tool sleeps ") + sleep);
    TempDir dir;
    const std::string csv = dir.file("log.csv");
    AppRun app;
    ChildProcess::Options o;
    o.env["SMI_STANDIN_SLEEP"] = sleep;
    ASSERT_TRUE(app.start({"--logging", csv}, o, kStandInToolDir));
    Window w = app.wait_window();
    ASSERT_NE(w, 0u);
    Person person(app, w);
    if (*sleep == 0) person.output_after(0, "vramtally: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    person.keys({"ctrl+q"});
    ASSERT_TRUE(app.process().wait(10));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3);
    EXPECT_EQ(app.process().exit_code(), 0);
    const std::vector<std::string> rows = split_lines(read_file(csv));
    ASSERT_GE(rows.size(), 3u);
    EXPECT_NE(rows.back().find(",vramtally,shutdown,,"), std::string::npos) << rows.back();
  }
}

// The stored night of tests/fixtures/record/night.sql replayed in the window: the replay's keys
// and the time field move the moment shown, which the status line names; returning to a moment
// draws it as before, and nothing is printed or ended.
TEST(MainWindowE2E, ReplayKeysAndTheTimeFieldMoveThroughTheNight) {
  TempDir dir;
  const std::string db = dir.file("night.db");
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    const std::string night = read_file(VRAMTALLY_SOURCE_DIR "/tests/fixtures/record/night.sql");
    EXPECT_EQ(sqlite3_exec(handle, night.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
  }
  AppRun app;
  ChildProcess::Options o;
  o.env["TZ"] = "UTC";
  ASSERT_TRUE(app.start({"--replay", db, "--at", "2027-01-05T03:12:00Z"}, o));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u) << app.process().err();
  Person person(app, w);
  const Rect status = compute_layout(960, 680, 2).status;
  auto status_pixels = [&] {
    person.settle();
    return block_pixels(app.display(), w, status.x, status.y, status.w, status.h);
  };
  // Drawn once the moment's snapshot is shown: the status line then has text.
  std::vector<uint32_t> at_0310;
  for (int i = 0; i < 40 && at_0310.empty(); ++i) {
    std::vector<uint32_t> now = status_pixels();
    if (std::any_of(now.begin(), now.end(), [&](uint32_t p) { return p != now[0]; })) at_0310 = now;
  }
  ASSERT_FALSE(at_0310.empty()) << "no status line";
  const struct {
    std::vector<std::string> keys;
    bool back_at_0310;
  } steps[] = {
      {{"Right"}, false},
      {{"Left"}, true},
      {{"Prior"}, false},  // a minute back: 03:05
      {{"Next"}, true},    // a minute on from 03:05 is no other snapshot: the next, 03:10
      {{"Home"}, false},
      {{"End"}, false},
      {{"t", "2", "0", "2", "7", "minus", "0", "1", "minus", "0", "5", "T", "0", "3", "colon", "1",
        "2", "Z", "Return"},
       true},
      {{"Delete"}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keys[0]);
    person.keys(step.keys);
    std::vector<uint32_t> now = status_pixels();
    for (int i = 0; i < 20 && (now == at_0310) != step.back_at_0310; ++i) now = status_pixels();
    EXPECT_EQ(now == at_0310, step.back_at_0310);
  }
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
  EXPECT_EQ(app.process().out(), "");
}

}  // namespace

// Any user can give a process a command line of hundreds of KiB: the window cuts it to what fits
// before it reaches the server, which would refuse a text that long in one request and end the
// connection (and the window with it).
TEST(MainWindowE2E, AHugeCommandLineOnTheSelectedRowIsDrawnCut) {
  std::vector<std::string> argv = {"sh", "-c", "sleep 60"};
  for (char c : {'x', 'y', 'z'}) argv.push_back(std::string(100 * 1024, c));
  ChildProcess holder;
  ASSERT_TRUE(holder.start(argv, {}));
  ToolLines lines(std::to_string(holder.pid()) + ", 4000\n");
  AppRun app;
  ChildProcess::Options o;
  o.env["SMI_STANDIN_LINES"] = lines.file();
  ASSERT_TRUE(app.start({}, o, kStandInToolDir));
  Window w = app.wait_window();
  ASSERT_NE(w, 0u) << app.process().err();
  Person person(app, w);
  const std::string shown = person.output_after(0, std::to_string(holder.pid()));
  ASSERT_NE(shown.find("3.91 GiB  sh"), std::string::npos) << shown;
  // A window that is gone ends its program: asking more of it would fail the test's own calls.
  EXPECT_FALSE(app.process().wait(1.5)) << app.process().err();
  ASSERT_TRUE(app.process().running());
  EXPECT_EQ(person.rows(), 1);
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0) << app.process().err();
  holder.kill_now();
}
