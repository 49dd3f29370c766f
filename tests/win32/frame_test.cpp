// Frames on Windows: drawing off screen costs no present, one draw_all of the application's own
// window presents once (nothing when nothing changed) and repaints nothing over itself, a frame
// of only what changed shows what a whole redraw shows, and text is UTF-8 drawn as wide text.
#include <algorithm>
#include <functional>
#include <string>

#include <quorvel/utf8.h>

#include "pixels.h"
#include "support.h"

#include "window/main_window.h"

namespace {

// The application's window of the case running now, and what it shows.
Display* app_display = nullptr;
Window app_window = 0;
std::unique_ptr<MainWindow> app;
Snapshot machine;

void refresh_view() { app->show(machine, 10); }

TEST_F(WindowTest, DrawingOffScreenAndCopyingPresentOnlyAtTheFlush) {
  XMapWindow(display, window);
  XFlush(display);
  const unsigned long before = xwin32::g_presents;
  Pixmap pixmap = XCreatePixmap(display, window, kWidth, kHeight, 32);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, 0x00ff00);
  XFillRectangle(display, pixmap, gc, 0, 0, kWidth, kHeight);
  XDrawLine(display, pixmap, gc, 0, 0, 50, 50);
  XCopyArea(display, pixmap, window, gc, 0, 0, kWidth, kHeight, 0, 0);
  EXPECT_EQ(xwin32::g_presents, before) << "nothing reaches the screen before the flush";
  EXPECT_EQ(read_pixels(display, window, 10, 90, 1, 1).at(0), 0x00ff00u) << "the copy is real";
  XFlush(display);
  EXPECT_EQ(xwin32::g_presents, before + 1);
  XFreeGC(display, gc);
  XFreePixmap(display, pixmap);
}

class AppFrame : public testing::Test {
 protected:
  void build(const char* theme) {
    const QvTheme* t = theme ? qv_find_theme(theme) : nullptr;
    qv_theme_active_ref() = t;
    qv_apply_design(t);
    app_display = XOpenDisplay(nullptr);
    const int s = QVXDefaultScreen(app_display);
    app_window =
        XCreateSimpleWindow(app_display, QVXRootWindow(app_display, s), 20, 20, 960, 680, 1,
                            QVXBlackPixel(app_display, s), QVXWhitePixel(app_display, s));
    XMapWindow(app_display, app_window);
    WindowConfig config;
    config.theme = t;
    app =
        std::make_unique<MainWindow>(app_display, app_window, QVXDefaultGC(app_display, s), config);
    machine = Snapshot{};
    for (int i = 0; i < 5; ++i) {
      VramUser u{};
      u.pid = 100 + i;
      u.texts.edit().comm = i ? "python3" : "na\xc3\xafve-\xc3\xbc";
      u.mem_mib = 4096u >> i;
      machine.rows.push_back(u);
    }
    refresh_view();
  }
  void TearDown() override {
    machine = Snapshot{};
    app.reset();
    if (app_display) XCloseDisplay(app_display);
    app_display = nullptr;
    xf::frame_state() = QvFrame{};  // ids start again at the next display
    // Fonts and colours went with the display; the next one loads its own (a font cached from
    // this one would be measured after it was freed).
    xf::font_cache().clear();
    xf::text_width_cache().clear();
    xf::color_cache().clear();
  }
};

TEST_F(AppFrame, OneDrawAllPresentsOnce) {
  for (const char* theme : {static_cast<const char*>(nullptr), "github-dark"}) {
    SCOPED_TRACE(theme ? theme : "flat");
    build(theme);
    app->draw_all();
    unsigned long before = xwin32::g_presents;
    app->set_label_text(app->status_label.get(), "changed");
    app->draw_all();
    EXPECT_EQ(xwin32::g_presents - before, 1u) << "a change";
    before = xwin32::g_presents;
    xf::frame_invalidate();
    app->draw_all();
    EXPECT_EQ(xwin32::g_presents - before, 1u) << "a whole redraw";
    before = xwin32::g_presents;
    app->draw_all();
    EXPECT_EQ(xwin32::g_presents - before, 0u) << "nothing changed";
    TearDown();
  }
}

// The backend's clip (GDI regions) holds a partial frame's drawing to its damage: what the
// window shows after each change equals a whole redraw.
TEST_F(AppFrame, AFrameOfOnlyWhatChangedShowsWhatAWholeRedrawShows) {
  const std::function<void()> steps[] = {
      [] {
        set_memory(machine.rows[1], 3000ull << 20);
        refresh_view();
      },
      [] {
        app->table->select(3);
        app->set_label_text(app->status_label.get(), std::string(300, 'W'));
      },
      [] { app->set_label_text(app->status_label.get(), "ok"); },
      [] { app->refresh_button->pressed = true; },
  };
  for (const char* theme : {static_cast<const char*>(nullptr), "github-dark"}) {
    SCOPED_TRACE(theme ? theme : "flat");
    build(theme);
    app->draw_all();
    int n = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      step();
      app->draw_all();
      EXPECT_TRUE(xf::frame_state().last_partial);
      const std::vector<uint32_t> partial = read_pixels(app_display, app_window, 0, 0, 960, 680);
      xf::frame_invalidate();
      app->draw_all();
      EXPECT_TRUE(read_pixels(app_display, app_window, 0, 0, 960, 680) == partial);
    }
    TearDown();
  }
}

// Anti-aliased text drawn over itself darkens; each frame starts from the background instead.
TEST_F(AppFrame, TenRedrawsLeaveTheTitleAsTheFirstDrawLeftIt) {
  for (const char* theme : {"github-light", "github-dark"}) {
    SCOPED_TRACE(theme);
    build(theme);
    app->draw_all();
    const std::vector<uint32_t> title = read_pixels(app_display, app_window, 20, 12, 920, 26);
    const std::vector<uint32_t> whole = read_pixels(app_display, app_window, 0, 0, 960, 680);
    for (int i = 0; i < 10; ++i) {
      xf::frame_invalidate();  // every pixel drawn again, not only what changed
      app->draw_all();
    }
    EXPECT_TRUE(read_pixels(app_display, app_window, 20, 12, 920, 26) == title);
    EXPECT_TRUE(read_pixels(app_display, app_window, 0, 0, 960, 680) == whole);
    TearDown();
  }
}

class Utf8Text : public PixmapTest {
 protected:
  void SetUp() override {
    PixmapTest::SetUp();
    font = XLoadQueryFont(display, "-misc-fixed-medium-r-normal--13-*");
    ASSERT_NE(font, nullptr);
    big = XCreatePixmap(display, 1, kW, kH, 32);
    gc = XCreateGC(display, big, 0, nullptr);
    XSetFont(display, gc, font->fid);
  }
  // Draws text at (10, 20) in black on white; the first and last column with any ink.
  std::pair<int, int> ink(const std::string& text) {
    fill_pixels(*find_drawable(big), kWhite);
    XSetForeground(display, gc, kBlack);
    XDrawString(display, big, gc, 10, 20, text.data(), int(text.size()));
    const std::vector<uint32_t> px = read_pixels(display, big, 0, 0, kW, kH);
    int first = -1, last = -1;
    for (int x = 0; x < kW; ++x)
      for (int y = 0; y < kH; ++y)
        if (px[size_t(y * kW + x)] != kWhite) {
          if (first < 0) first = x;
          last = x;
        }
    return {first, last};
  }
  int width(const std::string& text) { return XTextWidth(font, text.data(), int(text.size())); }

  static constexpr int kW = 200, kH = 32;
  XFontStruct* font = nullptr;
  Pixmap big = None;
  GC gc = nullptr;
};

TEST_F(Utf8Text, NamesAreDrawnAsTheirCharactersWithinTheMeasuredWidth) {
  struct Case {
    const char* name;
    std::string text;
    int characters;
  } cases[] = {{"Latin-1 letters", "na\xc3\xafve-\xc3\xbc", 7},
               {"CJK", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3},
               {"invalid bytes", "a\377b", 3}};
  const int cell = width("m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = width(c.text);
    EXPECT_GE(w, c.characters * cell * 2 / 3) << "each character has a glyph";
    EXPECT_LE(w, c.characters * cell * 2) << "not one glyph per byte";
    const auto drawn = ink(c.text);
    EXPECT_GE(drawn.first, 10);
    EXPECT_LE(drawn.second, 10 + w) << "within the measured width";
    EXPECT_GE(drawn.second, 10 + w - cell);
  }
  EXPECT_EQ(width("\xc3\xaf"), cell) << "one cell, not the two of \"\xc3\x83\xc2\xaf\"";
  // The mark's own width in the font chosen: one cell in some, two where the system draws it
  // from another font (Noto Mono has none of its own).
  EXPECT_EQ(width("a\377b"), width("a") + width(kQvReplacementUtf8) + width("b"))
      << "the bad byte takes one replacement mark";
}

}  // namespace
